// The crash test's child: queues one visible diagnostic pack of 2500 bytes and uploads it to the
// file-kept server, ending itself with SIGKILL at the k-th write of the watched file ("queue": the
// pack's queue record, "quota": "quota.json"), after its rename ("durable") or just before it
// ("temporary"). Without a kill (k = 0) it finishes and prints "done".
//
//   diag_queue_crash_child <root> <queue|quota> <durable|temporary> <k>
#include <QCoreApplication>

#include <iostream>

#include "client/foundation/async/clock.h"
#include "client/telemetry/diag_upload.h"
#include "client/telemetry/testing/diag_file_server.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5) {
    std::cerr << "usage: diag_queue_crash_child <root> <queue|quota> <durable|temporary> <k>\n";
    return 64;
  }
  using json = nlohmann::ordered_json;
  const std::filesystem::path root = argv[1];
  const std::filesystem::path diag = root / "diag";
  const std::string packId(32, 'c');
  const std::filesystem::path watched =
      std::string(argv[2]) == "queue" ? diag / kq::DiagQueueStore::kFolder / (packId + kq::DiagQueueStore::kSuffix)
                                      : diag / kq::DiagQuotaStore::kFileName;
  const int k = std::stoi(argv[4]);
  if (std::string(argv[3]) == "durable")
    kq::test::watchDurableWrites(watched, k);
  else
    kq::test::watchTemporaryWrites(watched, k);

  kq::DiagQueueStore queue({[diag] { return std::optional(diag); }, []() -> QCoro::Task<kq::JournalKeyBytes> {
                              co_return std::make_shared<const std::vector<std::uint8_t>>(32, 5);
                            }});
  kq::DiagQuotaStore quota([diag] { return std::optional(diag); });
  kq::test::DiagFileServer server(root / "server.json");
  kq::DiagUpload::Environment env;
  env.transport = [&server](std::string, json params) -> QCoro::Task<json> { co_return server.answer(params); };
  env.signedIn = []() -> QCoro::Task<bool> { co_return true; };
  kq::DiagUpload upload(std::move(env), queue, quota, kq::Clock::system());

  kq::DiagOccurrence occurrence;
  occurrence.trigger = kq::DiagTrigger::connectFailed;
  occurrence.visible = true;
  occurrence.first = std::chrono::system_clock::now();
  kq::DiagUpload::Build build = [packId]() -> QCoro::Task<kq::DiagPack> {
    kq::DiagPack pack;
    pack.packId = packId;
    for (int i = 0; i < 2500; ++i) pack.gz.push_back(static_cast<char>(i * 7));
    pack.sha256 = kq::sha256Hex(pack.gz);
    pack.network = "wifi";
    co_return pack;
  };
  if (!kq::test::waitFor(upload.queuePack(occurrence, std::move(build)))) return 1;
  const auto outcome = kq::test::waitFor(upload.runQueue());
  std::cout << "done " << static_cast<int>(outcome) << "\n";
  return 0;
}
