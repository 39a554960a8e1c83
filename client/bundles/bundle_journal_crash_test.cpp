// A client killed right after each durable write of its confirmed journal and its cursors (the
// journal renames and cursor writes of a cycle, the owner switch's journal write, the sign-out's
// compaction), then started again over the same folder with a fresh core: the engaged switch
// shows before anything else answers and refuses a connect, and once the panel answers the journal
// holds every live envelope exactly once, the kinds it had lost asked for from the start.
#include <set>

#include <gtest/gtest.h>

#include "client/bundles/testing/bundle_journal_crash_installation.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The child's feed as it stands at its end: the switch withdrawn, no verdict given any more.
void publishFinalFeed(test::BundleFeed& feed) {
  feed.publish({{"bundle_id", "persona-1"}, {"payload_kind", "flow_persona"}, {"payload", {{"persona_id", "p1"}}}});
  feed.publish({{"bundle_id", "scenario-1"}, {"payload_kind", "scenario_policy"}, {"payload", {{"scenario_id", "s1"}}}});
  feed.publish({{"bundle_id", "ks"}, {"payload_kind", "kill_switch"}, {"payload", {{"engaged", true}}}});
  feed.withdraw("kill_switch");
}

std::multiset<std::string> idsOf(const std::vector<BundleEnvelope>& envelopes) {
  std::multiset<std::string> ids;
  for (const BundleEnvelope& envelope : envelopes) ids.insert(envelope.value("bundle_id", ""));
  return ids;
}

TEST(BundleJournalCrash, ARestartAfterAnyWriteHoldsTheSwitchAndLosesOrDoublesNoEnvelope) {
  bool finished = false;
  std::set<std::string> heldSwitches;  // the kills fell before and after the owner's write
  for (int killAt = 1; !finished && killAt <= 12; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    const test::ChildRun child =
        test::runChild({KQ_BUNDLE_CRASH_CHILD, dir.path().string(), std::to_string(killAt)}, dir.file("child.out"));
    ASSERT_TRUE(child.killed() || child.succeeded()) << child.out;
    finished = child.succeeded();

    test::BundleJournalCrashInstallation restart(dir.path());
    const std::string key = bundleScopeKey(test::kCrashAirport, test::kCrashAccountDigest);
    const std::optional<std::vector<BundleEnvelope>> left = restart.journal.read(key);
    ASSERT_TRUE(left) << "the first write journals the switch";
    std::set<std::string> leftKinds;
    for (const BundleEnvelope& envelope : *left) leftKinds.insert(envelope.value("payload_kind", ""));

    // Before the core or the panel say anything.
    restart.signIn();
    ASSERT_TRUE(restart.runtime.killSwitchHeld());
    heldSwitches.insert(restart.runtime.engagedKillSwitchRef()->switchId);
    restart.feed.down = true;
    EXPECT_FALSE(test::waitFor(restart.fetcher.recoverForConnect()));
    EXPECT_TRUE(restart.runtime.killSwitchHeld());

    restart.feed.down = false;
    publishFinalFeed(restart.feed);
    test::waitFor(restart.fetcher.runCycle());
    const json& cursors = restart.feed.requests.back()["since_sequence"];
    for (const char* kind : {"flow_persona", "scenario_policy"}) {
      if (!leftKinds.count(kind)) {
        EXPECT_EQ(cursors.value(kind, -1), 0) << kind << " is asked for again";
      }
    }

    const std::optional<std::vector<BundleEnvelope>> journaled = restart.journal.read(key);
    ASSERT_TRUE(journaled);
    const std::multiset<std::string> ids = idsOf(*journaled);
    EXPECT_EQ(ids.count("persona-1"), 1u);
    EXPECT_EQ(ids.count("scenario-1"), 1u);
    EXPECT_EQ(ids.size(), 3u) << "one engaged switch beside them";
    EXPECT_TRUE(restart.runtime.killSwitchHeld());
    restart.fetcher.stop();
  }
  EXPECT_TRUE(finished) << "the scenario never ran to its end";
  EXPECT_EQ(heldSwitches, (std::set<std::string>{"ks", "ks-user"}));
}

}  // namespace
}  // namespace kq
