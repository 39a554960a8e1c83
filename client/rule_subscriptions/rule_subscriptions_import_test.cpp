// A rule file imported as a subscription: the checks, the draft in force at once and after a
// restart, and the create upload that swaps the draft for the panel's record, against the local
// test panel's rule module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_store_panel.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

class ImportFixture : public test::RuleStorePanelFixture {
 protected:
  std::string failure(std::vector<RuleEntry> entries, std::string name = "file") {
    try {
      test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, std::move(entries), std::move(name)));
    } catch (const AppException& e) {
      return e.what();
    }
    return "no failure";
  }
  // Every upload of a file refused, as an unreachable panel would.
  void refuseUploads() { refuse(kCreate, 5000, 100, "offline"); }
  std::string pendingKey() const { return "rule_sub_create_pending_v1__" + airport; }
  static constexpr const char* kCreate = "user.create_rule_subscription_from_entries";
};

std::vector<RuleEntry> importHosts(int n, const std::string& zone = "lan") {
  std::vector<RuleEntry> out;
  for (int i = 0; i < n; ++i) out.emplace_back("h" + std::to_string(i) + "." + zone, RuleEntryAction::direct);
  return out;
}

const std::string kLocalOnly = "domain:" + std::string(64, 'x') + ".lan";

TEST_F(ImportFixture, ChecksFailBeforeAnythingIsStored) {
  EXPECT_THAT(failure(importHosts(1), "   "), testing::HasSubstr("Rule file name must be 1-64 characters"));
  EXPECT_THAT(failure(importHosts(1), std::string(65, 'n')), testing::HasSubstr("Rule file name must be 1-64 characters"));
  EXPECT_THAT(failure({}), testing::HasSubstr("Rule file does not contain any rules"));
  EXPECT_THAT(failure({RuleEntry(kLocalOnly, RuleEntryAction::block)}),
              testing::HasSubstr("文件里的规则只能在本机生效，无法创建云端规则组：" + kLocalOnly));
  EXPECT_EQ(store->subscriptions(airport), nullptr);
  EXPECT_FALSE(prefs->getString(pendingKey()).has_value());
  EXPECT_TRUE(sent(kCreate).empty());
  EXPECT_EQ(failure(importHosts(1), std::string(64, 'n')), "no failure");
}

TEST_F(ImportFixture, TheDraftIsInForceAndSurvivesARestart) {
  refuseUploads();
  std::vector<RuleEntry> entries = importHosts(7);
  for (int i = 0; i < 3; ++i) entries.emplace_back("domain:" + std::string(64, 'a' + i) + ".lan", RuleEntryAction::block);
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, entries, "  mine "));
  EXPECT_EQ(outcome.appliedCount, 10u);
  EXPECT_EQ(outcome.localOnlyCount, 3u);
  const RuleSubscriptionCreateOp op = store->pendingCreates(airport)->at(0);
  EXPECT_EQ(op.entries.size(), 7u);
  EXPECT_EQ(op.localEntries.size(), 10u);
  EXPECT_EQ(op.name, "mine");
  EXPECT_TRUE(op.localId.starts_with("local-file-"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());  // the upload failed
  EXPECT_EQ(store->draftSyncState(op.localId), std::optional(LocalRuleDraftSyncState::syncing));

  auto inForce = [&] {
    const auto snapshot = test::waitFor(store->snapshotForCore());
    EXPECT_EQ(snapshot.size(), 1u);
    return snapshot.empty() ? std::size_t{0} : ruleItemCount(snapshot[0].rules);
  };
  EXPECT_EQ(inForce(), 10u);
  settle();
  open();
  EXPECT_EQ(inForce(), 10u);
  ASSERT_NE(store->subscriptions(airport), nullptr);
  EXPECT_EQ(store->subscriptions(airport)->at(0).id, op.localId);

  clock.advance(std::chrono::milliseconds(1));
  const auto again = test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, entries, "mine"));
  EXPECT_EQ(store->pendingCreates(airport)->size(), 2u);
  EXPECT_NE(store->pendingCreates(airport)->at(1).localId, op.localId);
  test::waitFor(again.cloudSync.get());
  settle();
  EXPECT_TRUE(panelRecords().empty());
}

TEST_F(ImportFixture, TheUploadSwapsTheDraftForThePanelsRecord) {
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::reject, importHosts(3), "mine"));
  const auto synced = test::waitFor(outcome.cloudSync.get());
  ASSERT_TRUE(synced.subscription.has_value());
  const Json records = panelRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(synced.subscription->id, records[0]["id"]);
  EXPECT_EQ(records[0]["entries"].size(), 3u);
  EXPECT_EQ(synced.subscription->defaultAction, RuleSubscriptionAction::reject);
  EXPECT_EQ(synced.subscription->editable, std::optional<bool>(true));
  settle();
  EXPECT_TRUE(store->pendingCreates(airport)->empty());
  EXPECT_FALSE(prefs->getString(pendingKey()).has_value());
  ASSERT_EQ(store->subscriptions(airport)->size(), 1u);
  EXPECT_EQ(store->subscriptions(airport)->at(0).id, synced.subscription->id);
  ASSERT_NE(store->materialized(synced.subscription->id), nullptr);
  EXPECT_EQ(ruleItemCount(store->materialized(synced.subscription->id)->rules), 3u);
  EXPECT_EQ(sent(kCreate).size(), 1u);
}

// The panel took the create but its answer has not come back: a listing that arrives meanwhile
// shows the panel's record in the draft's place, counted once, also from the stored listing after a
// restart, and the answer (or a replay of the same operation id) then finds the swap done.
TEST_F(ImportFixture, AListingBeforeTheCreatesAnswerShowsTheRecordOnce) {
  struct Case {
    const char* name;
    bool answerLost;  // the answer dropped on its way back, the drain left pending
    bool restart;     // the program restarts after the listing, before any answer
  };
  for (const Case& c : {Case{"answer held", false, false}, Case{"answer lost", true, false},
                        Case{"answer lost, then a restart", true, true}}) {
    SCOPED_TRACE(c.name);
    for (const auto& r : panelRecords()) test::waitFor(store->removeSubscription(r["id"].get<std::string>()));
    if (c.answerLost)
      panel.control("/faults", {{"kind", "reset_after"}, {"action", kCreate}, {"handled", true}, {"times", nullptr}});
    else
      hold(kCreate);
    const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::reject, importHosts(3), "mine"));
    const std::string localId = store->pendingCreates(airport)->at(0).localId;
    if (c.answerLost)
      EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
    else
      test::waitUntil([&] { return held(1); });
    ASSERT_EQ(panelRecords().size(), 1u);
    const std::string recordId = panelRecords()[0]["id"];

    test::waitFor(store->fetchMetadata(store->currentScope()));
    if (c.restart) {
      settle();
      open();
      test::waitFor(store->ensureLoaded());
      EXPECT_THAT(ids(), testing::ElementsAre(recordId)) << "as the stored listing has it";
      test::waitFor(store->fetchMetadata(store->currentScope()));
    }
    EXPECT_THAT(ids(), testing::ElementsAre(recordId));
    ASSERT_TRUE(store->quotaSummary(airport).has_value());
    EXPECT_EQ(store->quotaSummary(airport)->enabledSubscriptions, 1);
    EXPECT_EQ(store->quotaSummary(airport)->totalEntryCount, 3);
    EXPECT_EQ(store->pendingCreates(airport)->size(), 1u) << "only the operation's own answer ends it";

    panel.control("/faults/clear");  // lets the held answer go
    if (!c.answerLost) {
      const auto synced = test::waitFor(outcome.cloudSync.get());
      ASSERT_TRUE(synced.subscription.has_value());
      EXPECT_EQ(synced.subscription->id, recordId);
    } else {
      test::waitFor(store->refresh());  // its materialisation replays the operation id
    }
    settle();
    EXPECT_THAT(ids(), testing::ElementsAre(recordId));
    EXPECT_TRUE(store->pendingCreates(airport)->empty());
    EXPECT_FALSE(store->draftSyncState(localId).has_value());
    EXPECT_EQ(store->quotaSummary(airport)->enabledSubscriptions, 1);
    EXPECT_EQ(panelRecords().size(), 1u);
  }
}

// The panel took the create, its answer was lost, and the record listed in the draft's place was
// then removed, here or elsewhere: the replay of its operation id answers that record as it was (or,
// once the panel no longer keeps that answer, is refused), and the import is dropped instead of
// coming back. A refused create the panel was never seen to take stays queued.
TEST_F(ImportFixture, AnImportWhoseRecordWasRemovedDoesNotComeBack) {
  enum Removal { here, elsewhere, elsewhereWeeksAgo, neverListed };
  const char* const names[] = {"removed here", "removed elsewhere", "removed elsewhere, replayed weeks later",
                               "never listed"};
  for (const Removal removal : {here, elsewhere, elsewhereWeeksAgo, neverListed}) {
    SCOPED_TRACE(names[removal]);
    clock.advance(std::chrono::seconds(1));  // a new import, not the last one again
    for (const auto& r : panelRecords()) test::waitFor(store->removeSubscription(r["id"].get<std::string>()));
    if (removal == neverListed)
      refuse(kCreate, 4001, 2, "invalid parameters");  // the upload and its replay
    else
      panel.control("/faults", {{"kind", "reset_after"}, {"action", kCreate}, {"handled", true}, {"times", 1}});
    const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::reject, importHosts(3), "mine"));
    EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
    const std::string localId = store->pendingCreates(airport)->at(0).localId;
    if (removal != neverListed) {
      ASSERT_EQ(panelRecords().size(), 1u);
      const std::string recordId = panelRecords()[0]["id"];
      test::waitFor(store->fetchMetadata(store->currentScope()));
      ASSERT_THAT(ids(), testing::ElementsAre(recordId));
      if (removal == here)
        test::waitFor(store->removeSubscription(recordId));
      else
        test::waitFor(client.actions.query("user.remove_rule_subscription", {{"id", recordId}}));
    }
    if (removal == elsewhereWeeksAgo) {
      // Past the time the panel keeps an operation's answer, on both clocks (the panel's is reset
      // with the next test's panel).
      panel.control("/clock", {{"offset", 14 * 86400}});
      clock.advance(std::chrono::days(14));
    }
    const std::size_t createsBefore = sent(kCreate).size();
    test::waitFor(store->refresh());  // lists, then replays the queued create
    settle();
    EXPECT_EQ(sent(kCreate).size(), createsBefore + 1);
    if (removal == neverListed) {
      EXPECT_THAT(ids(), testing::ElementsAre(localId));
      EXPECT_EQ(store->pendingCreates(airport)->size(), 1u);
      test::waitFor(store->removeSubscription(localId));
      continue;
    }
    EXPECT_THAT(ids(), testing::IsEmpty());
    EXPECT_TRUE(store->pendingCreates(airport)->empty());
    EXPECT_FALSE(store->draftSyncState(localId).has_value());
    EXPECT_TRUE(test::waitFor(store->snapshotForCore()).empty()) << "no rules of the import in force";
    EXPECT_TRUE(panelRecords().empty());
    settle();
    open();
    EXPECT_TRUE(test::waitFor(store->snapshotForCore()).empty()) << "after a restart";
    EXPECT_TRUE(ids().empty());
  }
}

// A listed record of the same name and size that this client already knew is not the draft's: not
// in a listing, nor after a restart, nor after a kill between the import's queue write and its list
// write, whose stored list holds that record and lacks the draft.
TEST_F(ImportFixture, AKnownRecordOfTheSameShapeLeavesTheDraftListed) {
  const std::string known =
      seed({{"name", "mine"}, {"default_action", "REJECT"}, {"entries", Json::array({"h0.lan", "h1.lan", "h2.lan"})}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  settle();
  const std::string metadataKey = "rule_sub_metadata_v1__" + airport;
  const std::optional<std::string> listedBefore = prefs->getString(metadataKey);
  ASSERT_TRUE(listedBefore.has_value());
  refuseUploads();
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::reject, importHosts(3), "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const std::string localId = store->pendingCreates(airport)->at(0).localId;
  test::waitFor(store->fetchMetadata(store->currentScope()));
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(known, localId));
  settle();
  open();
  test::waitFor(store->ensureLoaded());
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(known, localId)) << "after a restart";

  settle();
  prefs->setString(metadataKey, *listedBefore);
  open();
  test::waitFor(store->ensureLoaded());
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(known, localId)) << "after a kill between the import's writes";
  test::waitFor(store->fetchMetadata(store->currentScope()));
  EXPECT_THAT(ids(), testing::UnorderedElementsAre(known, localId)) << "and its next listing";
}

TEST_F(ImportFixture, AnUnknownActionMarksTheDraftCloudUnsupported) {
  refuse(kCreate, 1004, 1, "未知的 Action");
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::direct, importHosts(2), "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const std::string localId = store->pendingCreates(airport)->at(0).localId;
  EXPECT_EQ(store->draftSyncState(localId), std::optional(LocalRuleDraftSyncState::cloudUnsupported));
  EXPECT_TRUE(prefs->getString(pendingKey()).has_value());
}

// Removed before its upload, a draft is cancelled here alone: its sync state and its lists go with
// it, also when the removal comes while an upload is on its way and that upload then fails.
TEST_F(ImportFixture, RemovingADraftDropsItsSyncStateAndLists) {
  struct Case {
    const char* name;
    bool whileUploading;
  };
  for (const Case& c : {Case{"after a refused upload", false}, Case{"while a refused upload is on its way", true}}) {
    SCOPED_TRACE(c.name);
    if (c.whileUploading) {
      hold(kCreate);
      refuseUploads();
    } else {
      refuse(kCreate, 1004, 1, "未知的 Action");
    }
    clock.advance(std::chrono::milliseconds(1));
    const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::direct, importHosts(2), "mine"));
    const std::string localId = store->pendingCreates(airport)->at(0).localId;
    if (c.whileUploading) {
      ASSERT_TRUE(test::waitUntil([&] { return held(1); }));
    } else {
      EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
      ASSERT_EQ(store->draftSyncState(localId), std::optional(LocalRuleDraftSyncState::cloudUnsupported));
    }
    ASSERT_NE(store->materialized(localId), nullptr);

    test::waitFor(store->removeSubscription(localId));
    release();
    EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
    settle();
    panel.control("/faults/clear");
    EXPECT_EQ(store->draftSyncState(localId), std::nullopt);
    EXPECT_EQ(store->localDraftSyncState(localId), LocalRuleDraftSyncState::syncing);
    EXPECT_EQ(store->materialized(localId), nullptr);
    EXPECT_TRUE(test::waitFor(store->snapshotForCore()).empty());
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(prefs->getString(pendingKey()).has_value());
  }
  EXPECT_TRUE(sent("user.remove_rule_subscription").empty());
  EXPECT_EQ(sent(kCreate).size(), 2u);
  EXPECT_TRUE(panelRecords().empty());
}

// The panel tells one name in two spellings (an internationalised host and its ASCII form) apart
// from nothing the client can see: the upload carries one of them.
TEST_F(ImportFixture, EveryFetchListsTheDraftOfTheNarrowedUpload) {
  refuseUploads();
  test::LogCapture log;
  const std::vector<RuleEntry> entries{{"domain:h0.lan", RuleEntryAction::proxy},
                                       {"domain:bücher.example", RuleEntryAction::proxy},
                                       {"domain:xn--bcher-kva.example", RuleEntryAction::proxy}};
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, entries, "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const RuleSubscriptionCreateOp op = store->pendingCreates(airport)->at(0);
  ASSERT_EQ(op.entries.size(), 2u);
  EXPECT_EQ(op.localEntries.size(), 3u);
  EXPECT_EQ(log.count("[RuleSubscriptions] 归一化协商收敛上行集合 3 → 2 (rejected=0 folded=1) draft=" + op.localId), 1u);
  const std::vector<Json> previews = sent("user.preview_rule_entries");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0], Json::parse(R"({"entries": ["domain:h0.lan", "domain:bücher.example", "domain:xn--bcher-kva.example"]})"));
  const RuleSubscription draft = RuleSubscription::fromCreateOp(op);
  for (int restart = 0; restart < 2; ++restart) {
    if (restart) {
      settle();
      open();
      test::waitFor(store->ensureLoaded());
    }
    test::waitFor(store->fetchMetadata(store->currentScope()));
    ASSERT_EQ(store->subscriptions(airport)->size(), 1u);
    EXPECT_EQ(store->subscriptions(airport)->at(0), draft);
    EXPECT_EQ(store->subscriptions(airport)->at(0).entryCount, 2);
  }
}

// A regexp entry is kept on this machine (the panel cannot deliver it): the narrowed upload leaves it
// out, and a restart before the upload gives back the same queued operation, draft and rules.
TEST_F(ImportFixture, ALocalRegexpEntryStaysLocalAcrossARestart) {
  refuseUploads();
  const std::string regexp = "regexp:^ads?\\.lan$";
  const std::vector<RuleEntry> entries{{"h0.lan", RuleEntryAction::direct}, {regexp, RuleEntryAction::block}};
  const auto outcome = test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, entries, "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const RuleSubscriptionCreateOp op = store->pendingCreates(airport)->at(0);
  ASSERT_EQ(op.entries.size(), 1u);
  EXPECT_EQ(op.entries[0].host(), "h0.lan");
  EXPECT_EQ(op.localEntries.items(), entries);
  const RuleSubscription draft = store->subscriptions(airport)->at(0);
  const auto rules = [&] {
    const auto snapshot = test::waitFor(store->snapshotForCore());
    EXPECT_EQ(snapshot.size(), 1u);
    return snapshot.empty() ? RoutingRuleLists{} : snapshot[0].rules;
  };
  const RoutingRuleLists before = rules();
  EXPECT_THAT(before.blockDomains.texts(), testing::ElementsAre(regexp));

  settle();
  open();
  test::waitFor(store->ensureLoaded());
  ASSERT_NE(store->pendingCreates(airport), nullptr);
  ASSERT_EQ(store->pendingCreates(airport)->size(), 1u);
  EXPECT_EQ(store->pendingCreates(airport)->at(0), op);
  EXPECT_THAT(ids(), testing::ElementsAre(op.localId));
  EXPECT_EQ(store->subscriptions(airport)->at(0), draft);
  EXPECT_EQ(rules().blockDomains.texts(), before.blockDomains.texts());
  EXPECT_EQ(rules().directDomains.texts(), before.directDomains.texts());

  panel.control("/faults/clear");
  test::waitFor(store->refresh());
  settle();
  const std::vector<Json> creates = sent(kCreate);
  ASSERT_FALSE(creates.empty());
  ASSERT_EQ(creates.back()["entries"].size(), 1u);
  EXPECT_EQ(creates.back()["entries"][0]["action"], "direct");
  ASSERT_EQ(panelRecords().size(), 1u);
  const std::string recordId = panelRecords()[0]["id"];
  EXPECT_THAT(ids(), testing::ElementsAre(recordId));
  ASSERT_NE(store->materialized(recordId), nullptr);
  EXPECT_THAT(store->materialized(recordId)->rules.blockDomains.texts(), testing::ElementsAre(regexp));
}

}  // namespace
}  // namespace kq
