// The rule subscriptions crash test's child: one installation that imports a rule file over the
// preferences file it is given, its create sent to the journal panel, and is killed with SIGKILL
// right after the chosen durable write of that file. Without a kill it waits for the upload and
// exits 0.
//
//   rule_subscriptions_crash_child <preferences file> <panel journal> <kill at write>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_import_panel.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: rule_subscriptions_crash_child <preferences file> <panel journal> <kill at write>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  try {
    kq::test::FakeClock clock;
    kq::PreferencesStore prefs(argv[1]);
    kq::test::RuleImportPanel panel(argv[2]);
    kq::RuleSubscriptionsDeps deps;
    deps.preferences = &prefs;
    deps.clock = &clock;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [&panel](std::string action, nlohmann::ordered_json params) {
      return panel.query(std::move(action), std::move(params));
    };
    kq::RuleSubscriptions store(std::move(deps));
    kq::test::watchDurableWrites(argv[1], std::stoi(argv[3]));
    std::vector<kq::RuleEntry> entries;
    for (int i = 0; i < 5; ++i) entries.emplace_back("h" + std::to_string(i) + ".lan", kq::RuleEntryAction::direct);
    const auto outcome =
        kq::test::waitFor(store.importRuleFile(kq::RuleSubscriptionAction::proxy, std::move(entries), "mine"));
    (void)kq::test::waitFor(outcome.cloudSync.get());
    kq::test::waitUntil([&] { return store.drainsRunning() == 0 && store.writesPending() == 0; });
    std::cout << kq::test::durableWrites() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
