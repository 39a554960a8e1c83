// The entry pool crash test's child: one installation's entry pool over a real secure store in the
// preferences file it is given, signed in as the account it is given. It restores what is cached,
// then runs one action, killed with SIGKILL right after the first durable write of the file when
// asked: "refresh" (the panel serves the version given), "dismiss" (a refresh that raises the
// network hint, then its dismissal), "withdraw" (the panel stops allowing pool reads: the cached
// record is deleted) or "none". Prints {"version", "hint"} when it lives to the end.
//
//   entry_pool_crash_child <preferences file> <account> <refuse|serve:VERSION> <action> <kill: 0|1>
#include <cstdlib>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/lanes/entry_lane_reasons.h"
#include "client/lanes/entry_pool.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/durable_write_kill.h"

namespace {

using Json = nlohmann::ordered_json;

Json poolAnswer(const std::string& version, const Json& params) {
  Json answer{{"version", version},
              {"pools", {{"p1", {{{"addr", "e1"}, {"port", 443}, {"priority", 10}}}}}},
              {"hosts", {{"origin.example", "p1"}}}};
  answer["ext"] = {{"network", {{"protocol", "entry-network@1"}, {"request_id", params["network_context"]["request_id"]},
                                {"policy_enabled", true}, {"source_region", "non_mainland_cn"}, {"observation", "fresh"},
                                {"hint_key", "hk-1"}}}};
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: entry_pool_crash_child <preferences file> <account> <refuse|serve:VERSION> <action> <kill>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::filesystem::path file = argv[1];
  const std::string account = argv[2];
  const std::string panel = argv[3];
  const std::string action = argv[4];
  const bool kill = std::string(argv[5]) == "1";
  try {
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());
    kq::test::StoreProcess process(file, clock, kq::test::ScriptedMachine::absent());
    kq::SecureStorage& store = *process.store;
    kq::test::waitFor(store.ensureInitialized());
    kq::EntryLaneReasons reasons;
    Json selection{{"decision", "use_v3"}, {"authenticated_read_actions", {"entry.pool"}}};

    kq::EntryPoolParts parts;
    parts.clock = &clock;
    parts.airportId = [] { return std::string("AIRPORT_CRASH"); };
    parts.accountId = [account] { return std::optional<std::string>(account); };
    parts.loginGeneration = [] { return 1; };
    parts.providerSelection = [&selection] { return std::optional<Json>(selection); };
    parts.allowsV3Mutation = [](const std::string&) { return false; };
    parts.query = [panel](std::string action, Json params) -> QCoro::Task<Json> {
      if (panel == "refuse" || action != "entry.pool") throw std::runtime_error("the panel refuses pool reads");
      co_return poolAnswer(panel.substr(panel.find(':') + 1), params);
    };
    parts.readSecure = [&store](std::string key) { return store.read(std::move(key)); };
    parts.writeSecure = [&store](std::string key, std::string value) { return store.write(std::move(key), std::move(value)); };
    parts.deleteSecure = [&store](std::string key) { return store.remove(std::move(key)); };
    parts.lanes = &reasons;
    kq::EntryPool pool(std::move(parts));
    pool.setTunnelActive(false);
    const auto settle = [&pool] {
      kq::test::waitFor(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
    };
    kq::test::waitFor(pool.ensureLoaded());

    if (action == "dismiss") {
      kq::test::waitFor(pool.refresh("timer"));
      settle();
      if (!pool.hint().value()) throw std::runtime_error("no hint to dismiss");
    }
    if (kill) kq::test::watchDurableWrites(file, 1);
    if (action == "refresh") {
      kq::test::waitFor(pool.refresh("timer"));
    } else if (action == "dismiss") {
      kq::test::waitFor(pool.dismissNetworkHint());
    } else if (action == "withdraw") {
      selection["authenticated_read_actions"] = Json::array();
      pool.syncScope();
    }
    settle();
    if (kill) return 3;  // the kill did not come
    std::cout << Json{{"version", pool.liveSnapshotVersion()}, {"hint", pool.hint().value().has_value()}}.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
