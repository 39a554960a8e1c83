// The rule subscriptions crash test's child: one installation over the preferences file and the
// panel state it is given, killed with SIGKILL right after the chosen durable write of the watched
// file. Without a kill it finishes its work, waits for the uploads and exits 0.
//
//   rule_subscriptions_crash_child import <preferences file> <panel journal> <kill at write> <entries>
//     imports a rule file of that many entries (testImportEntries), its create and any remainder sent
//     to the journal panel; watches the preferences file
//   rule_subscriptions_crash_child edit <preferences file> <panel state> <kill at write> <blob cache>
//     adds an entry to the panel's subscription "s1"; watches the preferences file
//   rule_subscriptions_crash_child blob <preferences file> <panel state> <kill at write> <blob cache>
//     materialises "s1" for the core; watches its blob cache file
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/testing/rule_edit_panel.h"
#include "client/rule_subscriptions/testing/rule_import_panel.h"
#include "client/rule_subscriptions/testing/rule_import_entries.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace {

kq::RuleSubscriptionsDeps storeDeps(kq::PreferencesStore& prefs, kq::test::FakeClock& clock) {
  kq::RuleSubscriptionsDeps deps;
  deps.preferences = &prefs;
  deps.clock = &clock;
  deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
  deps.loginGeneration = [] { return std::int64_t{1}; };
  deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
  return deps;
}

void settle(kq::RuleSubscriptions& store) {
  kq::test::waitUntil([&] {
    return store.drainsRunning() == 0 && store.mutationDrainsRunning() == 0 && store.writesPending() == 0 &&
           kq::workersInFlight() == 0;
  });
}

int importFile(const char* prefsFile, const char* journal, int killAt, std::size_t count) {
  kq::test::FakeClock clock;
  kq::PreferencesStore prefs(prefsFile);
  kq::test::RuleImportPanel panel(journal);
  kq::RuleSubscriptionsDeps deps = storeDeps(prefs, clock);
  deps.query = [&panel](std::string action, nlohmann::ordered_json params) {
    return panel.query(std::move(action), std::move(params));
  };
  kq::RuleSubscriptions store(std::move(deps));
  kq::test::watchDurableWrites(prefsFile, killAt);
  const auto outcome =
      kq::test::waitFor(store.importRuleFile(kq::RuleSubscriptionAction::proxy, kq::test::testImportEntries(count), "mine"));
  (void)kq::test::waitFor(outcome.cloudSync.get());
  settle(store);
  return 0;
}

int editOrLoad(const std::string& mode, const char* prefsFile, const char* state, int killAt, const char* cacheDir) {
  kq::test::FakeClock clock;
  kq::PreferencesStore prefs(prefsFile);
  kq::test::RuleEditPanel panel(state);
  kq::RuleSubscriptionsDeps deps = storeDeps(prefs, clock);
  deps.query = [&panel](std::string action, nlohmann::ordered_json params) {
    return panel.query(std::move(action), std::move(params));
  };
  kq::RuleSubscriptions store(std::move(deps));
  kq::RuleBlobMaterializerDeps blobs;
  blobs.store = &store;
  blobs.download = [&panel](std::string airportId, std::string sha256) {
    return panel.download(std::move(airportId), std::move(sha256));
  };
  const std::filesystem::path cache(cacheDir);
  blobs.cacheDir = [cache] { return cache; };
  blobs.clock = &clock;
  blobs.runner = &kq::threadRuleWorkRunner();
  kq::RuleBlobMaterializer materializer(std::move(blobs));
  store.setMaterializer(&materializer);
  if (mode == "blob") {
    kq::test::watchDurableWrites(materializer.blobCacheFile("s1"), killAt);
    (void)kq::test::waitFor(store.snapshotForCore());
  } else {
    kq::test::watchDurableWrites(prefsFile, killAt);
    const kq::RuleEntryUpdateResult result =
        kq::test::waitFor(store.updateEntries("s1", {kq::RuleEntry("domain:new.example", kq::RuleEntryAction::block)}));
    (void)kq::test::waitFor(result.cloudSync.get());
  }
  settle(store);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool known = argc == 6 && (mode == "import" || mode == "edit" || mode == "blob");
  if (!known) {
    std::cerr << "usage: rule_subscriptions_crash_child import|edit|blob <preferences file> <panel state> "
                 "<kill at write> <entries>|<blob cache>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  try {
    const int killAt = std::stoi(argv[4]);
    const int code = mode == "import" ? importFile(argv[2], argv[3], killAt, std::stoul(argv[5]))
                                      : editOrLoad(mode, argv[2], argv[3], killAt, argv[5]);
    std::cout << kq::test::durableWrites() << std::endl;
    return code;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
