// The lane artefact crash test's child: one store in the folder it is given, killed with SIGKILL
// right after a durable write completes: "artefact" installs the raw bytes (given as text) of an IP
// set whose gzip body it makes itself and dies after the artefact's rename; "ref" writes "ref.json"
// with "old", then with "new", and dies after the second rename.
//
//   lane_artifact_crash_child <folder> <artefact|ref> [raw bytes]
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: lane_artifact_crash_child <folder> <artefact|ref> [raw bytes]\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::filesystem::path folder = argv[1];
  const std::string point = argv[2];
  try {
    kq::test::FakeClock clock;
    kq::LaneArtifactStore store(kq::kLaneIpSetLayout, 2097152, "LaneIpSet", [folder] { return folder; }, clock);
    if (point == "ref") {
      kq::test::waitFor(store.writeNamedFile("ref.json", "old"));
      kq::test::watchDurableWrites(folder / "ref.json", 1);
      kq::test::waitFor(store.writeNamedFile("ref.json", "new"));
    } else {
      const std::string bytes = argc > 3 ? argv[3] : "";
      const std::string gz = kq::test::gzipBytes(bytes);
      const kq::LaneDownloadRequest request{"/lip", kq::sha256Hex(gz), kq::sha256Hex(bytes), 167952,
                                            static_cast<std::int64_t>(bytes.size())};
      kq::test::watchDurableWrites(store.artifactPath(request.rawSha256), 1);
      kq::LaneArtifactFetcher fetch = [gz](kq::LaneDownloadRequest) -> QCoro::Task<std::string> { co_return std::string(gz); };
      kq::test::waitFor(store.ensureArtifact(request, fetch));
    }
    return 3;  // the kill did not come
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
