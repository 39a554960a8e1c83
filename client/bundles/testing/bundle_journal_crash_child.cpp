// The bundle journal crash test's child: one installation signs in, takes a persona, a scenario
// policy and an engaged global kill switch in one cycle, then sees the switch withdrawn while the
// core names an account switch as the owner, and signs out. It is killed with SIGKILL right after
// the chosen durable write of the journal or the preferences; without a kill it prints how many
// there were and exits 0.
//
//   bundle_journal_crash_child <folder> <kill at write>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/bundles/bundle_scope.h"
#include "client/bundles/testing/bundle_journal_crash_installation.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "tools/test_support/durable_write_kill.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bundle_journal_crash_child <folder> <kill at write>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  try {
    using json = nlohmann::ordered_json;
    kq::test::BundleJournalCrashInstallation installation(argv[1]);
    kq::test::watchDurableWrites({installation.journalFile, installation.preferencesFile}, std::stoi(argv[2]));
    installation.signIn();

    // The core holds the global switch once it runs it.
    installation.core.duringActivate = [&](const std::string& bundleId) {
      if (bundleId != "ks") return;
      installation.core.statusDocument = json{{"running", false},
                                              {"kill_switch_engaged", true},
                                              {"kill_switch_policy", {{"switch_id", "ks"}, {"sequence", 3}, {"scope", "global"}}}};
    };
    installation.feed.publish({{"bundle_id", "persona-1"}, {"payload_kind", "flow_persona"}, {"payload", {{"persona_id", "p1"}}}});
    installation.feed.publish({{"bundle_id", "scenario-1"}, {"payload_kind", "scenario_policy"}, {"payload", {{"scenario_id", "s1"}}}});
    installation.feed.publish(
        {{"bundle_id", "ks"}, {"payload_kind", "kill_switch"}, {"payload", {{"switch_id", "ks"}, {"scope", "global"}, {"engaged", true}}}});
    kq::test::waitFor(installation.fetcher.runCycle());

    // The panel withdraws it, but the core says an account switch owns the pause.
    installation.feed.withdraw("kill_switch");
    installation.feed.setVerdict(false);
    installation.core.clearAnswer = 1;
    installation.core.ownerText =
        R"(remote_kill_switch_owner:{"switch_id":"ks-user","sequence":9,"scope":"user","scope_value":"digest"})";
    kq::test::waitFor(installation.fetcher.runCycle());

    kq::endBundleRuntimeScope(installation.runtime, installation.fetcher);
    std::cout << kq::test::durableWrites() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
