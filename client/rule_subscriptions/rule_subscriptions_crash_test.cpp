// A client killed after each durable write of its preferences file while a rule file import is
// stored and uploaded. Started again over the same file and panel, it lists the file as the draft
// or as the panel's record, never both or none, keeps the draft in force, and the panel ends up
// holding one subscription for it.
#include <gtest/gtest.h>

#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_import_panel.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(RuleSubscriptionsCrash, AnImportKilledAfterAnyWriteIsListedOnceAndUploadedOnce) {
  bool finished = false;
  bool sawDraft = false, sawRecord = false;  // the kills fell on both sides of the upload's swap
  for (int killAt = 1; !finished && killAt <= 20; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    const auto prefsFile = dir.file("prefs.json");
    {
      PreferencesStore seed(prefsFile);
      seed.setString("rule_sub_account_owner_v1", "u1");
    }
    test::RuleImportPanel panel(dir.file("panel.journal"));
    const test::ChildRun child = test::runChild(
        {KQ_RULE_CRASH_CHILD, prefsFile.string(), dir.file("panel.journal").string(), std::to_string(killAt)},
        dir.file("child.out"));
    ASSERT_TRUE(child.killed() || child.succeeded()) << child.out;
    finished = child.succeeded();

    test::FakeClock clock;
    PreferencesStore prefs(prefsFile);
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs;
    deps.clock = &clock;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [&panel](std::string action, nlohmann::ordered_json params) {
      return panel.query(std::move(action), std::move(params));
    };
    RuleSubscriptions store(std::move(deps));
    // What the restart read, before the connect's snapshot starts any upload.
    test::waitFor(store.ensureLoaded());
    const std::vector<RuleSubscription>* listed = store.subscriptions("ap");
    if (listed == nullptr || listed->empty()) {
      // Killed before the draft was stored: nothing of it anywhere.
      EXPECT_TRUE(test::waitFor(store.snapshotForCore()).empty());
      EXPECT_TRUE(panel.operations().empty());
      continue;
    }
    ASSERT_EQ(listed->size(), 1u) << listed->at(0).id << " and " << listed->at(1).id;
    const bool draft = listed->at(0).id.starts_with("local-file-");
    (draft ? sawDraft : sawRecord) = true;
    const auto snapshot = test::waitFor(store.snapshotForCore());
    if (draft) {
      ASSERT_EQ(snapshot.size(), 1u);
      EXPECT_EQ(ruleItemCount(snapshot[0].rules), 5u);
    }
    EXPECT_TRUE(test::waitUntil([&] { return store.drainsRunning() == 0 && store.writesPending() == 0; }));
    listed = store.subscriptions("ap");
    ASSERT_EQ(listed->size(), 1u);
    const std::set<std::string> held = panel.operations();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(listed->at(0).id, "sub-" + *held.begin());
    EXPECT_TRUE(store.pendingCreates("ap") == nullptr || store.pendingCreates("ap")->empty());
  }
  EXPECT_TRUE(finished) << "the import never ran to its end";
  EXPECT_TRUE(sawDraft);
  EXPECT_TRUE(sawRecord);
}

}  // namespace
}  // namespace kq
