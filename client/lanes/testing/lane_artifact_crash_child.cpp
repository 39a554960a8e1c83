// The lane artefact crash test's child: one store in the folder it is given, killed with SIGKILL
// right after a durable write completes: "artefact" installs the raw bytes (given as text) of an IP
// set whose gzip body it makes itself and dies after the artefact's rename ("temporary": inside that
// write, its temporary complete and not yet renamed); "ref" writes "ref.json"
// with "old", then with "new", and dies after the second rename. The rule set service's points run
// a service over the folder with raw bytes given: "applied" records a published rule set, stores
// it and dies after the "ref.json" write that records the core's ready state; "scope" does the same
// up to the stored file in scope "A" and dies after "ref.scope" names scope "B"; "scope-ref" dies
// after the first "ref.json" of another rule set in scope "B". "telemetry" reports three
// "failed" anomalies and then one "timeout" of one day through a telemetry whose state is a
// preferences file in the folder, prints each one sent, and dies after the given write of that
// state (the record of that anomaly, before its send).
//
//   lane_artifact_crash_child <folder> <artefact|temporary|ref|applied|scope|scope-ref> [raw bytes]
//   lane_artifact_crash_child <folder> telemetry <kill at>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>

#include <QCoreApplication>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "client/lanes/testing/lane_telemetry_fixture.h"
#include "client/lanes/testing/recording_entry_lanes.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace {

kq::EntryLanesPlan lanesPlan(std::optional<kq::LaneRuleSetDescriptor> ruleSet, std::string scope) {
  kq::EntryLanesPlan plan;
  plan.rulesDigest = "d";
  plan.ruleSet = std::move(ruleSet);
  plan.snapshotVersion = "v-" + scope;
  plan.scopeKey = std::move(scope);
  return plan;
}

kq::LaneRuleSetDescriptor describe(const std::string& bytes, std::int64_t generation) {
  const std::string gz = kq::test::gzipBytes(bytes);
  kq::LaneRuleSetDescriptor descriptor;
  descriptor.generation = generation;
  descriptor.sha256 = kq::sha256Hex(gz);
  descriptor.rawSha256 = kq::sha256Hex(bytes);
  descriptor.bytes = static_cast<std::int64_t>(gz.size());
  descriptor.rawBytes = static_cast<std::int64_t>(bytes.size());
  return descriptor;
}

// Records a published rule set made of `bytes` in scope "A" and waits until its file is stored;
// then "applied" starts a core session that runs it, "scope" moves to scope "B" and "scope-ref"
// moves to scope "B" with another rule set published there.
void runRuleSet(const std::filesystem::path& folder, const std::string& point, const std::string& bytes,
                kq::test::FakeClock& clock) {
  kq::test::RecordingEntryLanes reasons;
  kq::LaneRuleSet set(kq::LaneRuleSet::Parts{&clock, [folder] { return folder; }, &reasons, {}, [] { return true; }, {}, {}});
  const std::string other = bytes + "exact\tother.example.com\t443\n";
  set.setFetcher([bytes, other](kq::LaneDownloadRequest request) -> QCoro::Task<std::string> {
    co_return kq::test::gzipBytes(request.rawSha256 == kq::sha256Hex(other) ? other : bytes);
  });
  const kq::LaneRuleSetDescriptor descriptor = describe(bytes, 1);
  kq::test::waitFor(set.onPoolUpdate(lanesPlan(descriptor, "A")));
  const auto stored = set.store().artifactPath(descriptor.rawSha256);
  kq::test::waitUntil([&stored] { return std::filesystem::exists(stored); });
  if (point == "scope") {
    kq::test::watchDurableWrites(folder / "ref.scope", 1);
    kq::test::waitFor(set.onPoolUpdate(lanesPlan(std::nullopt, "B")));
    return;
  }
  if (point == "scope-ref") {
    kq::test::drainEvents();  // scope "A"'s own writes are done before the watch
    kq::test::watchDurableWrites(folder / "ref.json", 1);
    kq::test::waitFor(set.onPoolUpdate(lanesPlan(describe(other, 2), "B")));
    kq::test::waitUntil([] { return false; }, std::chrono::seconds(20));  // the write still to come
    return;
  }
  const std::string ready = R"({"state":"ready","source":"file","current_sha":")" + descriptor.rawSha256 + "\"}";
  kq::LaneRuleSetCalls calls{[](const std::string&, const std::string&) { return std::optional<std::int64_t>(0); },
                             [](const std::string&, const std::string&, const std::string&, const std::string&) {
                               return std::optional<std::int64_t>(0);
                             },
                             [ready](const std::string&) { return std::optional<std::string>(ready); }, [] { return true; }};
  kq::LaneArtifactSlot slot(kq::kLaneRuleSetSlot, calls, {[] { return true; }, [](bool) { return true; }});
  const auto plan = kq::test::waitFor(set.connectPlan({}, {}, std::string("A")));
  kq::test::watchDurableWrites(folder / "ref.json", 1);
  kq::test::waitFor(set.beginSession(slot, plan));
}

// Each anomaly that goes out is printed ("sent <kind>") before the next one starts.
void runTelemetry(const std::filesystem::path& folder, int killAt, kq::test::FakeClock& clock) {
  std::filesystem::create_directories(folder);
  kq::PreferencesStore prefs(folder / kq::test::kLaneTelemetryPreferences);
  kq::LaneRulesTelemetry::Parts parts = kq::test::laneTelemetryParts(prefs, clock, nullptr);
  parts.sendOperational = [](nlohmann::ordered_json event) -> QCoro::Task<bool> {
    std::cout << "sent " << event["error_type"].get<std::string>() << std::endl;
    co_return true;
  };
  kq::LaneRulesTelemetry telemetry(std::move(parts));
  kq::test::watchDurableWrites(folder / kq::test::kLaneTelemetryPreferences, killAt);
  for (int i = 0; i < 3; ++i) kq::test::waitFor(telemetry.reportAnomaly("failed", {{"n_v4", i}}));
  kq::test::waitFor(telemetry.reportAnomaly("timeout", nlohmann::ordered_json::object()));
}

}  // namespace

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
    if (point == "telemetry") {
      runTelemetry(folder, argc > 3 ? std::stoi(argv[3]) : 1, clock);
    } else if (point == "applied" || point == "scope" || point == "scope-ref") {
      runRuleSet(folder, point, argc > 3 ? argv[3] : "", clock);
    } else if (point == "ref") {
      kq::test::waitFor(store.writeNamedFile("ref.json", "old"));
      kq::test::watchDurableWrites(folder / "ref.json", 1);
      kq::test::waitFor(store.writeNamedFile("ref.json", "new"));
    } else {
      const std::string bytes = argc > 3 ? argv[3] : "";
      const std::string gz = kq::test::gzipBytes(bytes);
      const kq::LaneDownloadRequest request{"/lip", kq::sha256Hex(gz), kq::sha256Hex(bytes), 167952,
                                            static_cast<std::int64_t>(bytes.size())};
      if (point == "temporary") {
        kq::test::watchTemporaryWrites(store.artifactPath(request.rawSha256), 1);
      } else {
        kq::test::watchDurableWrites(store.artifactPath(request.rawSha256), 1);
      }
      kq::LaneArtifactFetcher fetch = [gz](kq::LaneDownloadRequest) -> QCoro::Task<std::string> { co_return std::string(gz); };
      kq::test::waitFor(store.ensureArtifact(request, fetch));
    }
    return 3;  // the kill did not come
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
