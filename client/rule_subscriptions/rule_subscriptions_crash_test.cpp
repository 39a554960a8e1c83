// A client killed after each durable write of its preferences file while a rule file import is
// stored and uploaded. Started again over the same file and panel, it lists the file as the draft
// or as the panel's record, never both or none, keeps the draft in force, and the panel ends up
// holding one subscription for it, with any remainder over the create's budget applied once. Likewise an entry edit stays in force and reaches the panel once,
// and a blob cache write never leaves a file the next load would trust wrongly.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "client/foundation/async/worker.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/testing/rule_edit_panel.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_import_entries.h"
#include "client/rule_subscriptions/testing/rule_import_panel.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(RuleSubscriptionsCrash, AnImportKilledAfterAnyWriteIsListedOnceAndUploadedOnce) {
  // A small file goes with its create; 2,000 long hosts are over the create's body budget, so the
  // rest follows as entry updates.
  struct Import {
    std::size_t count;
    bool remainder;
  };
  for (const auto& [count, remainder] : {Import{5, false}, Import{2000, true}}) {
    SCOPED_TRACE(std::to_string(count) + " entries");
    bool finished = false;
    bool sawDraft = false, sawRecord = false;  // the kills fell on both sides of the upload's swap
    for (int killAt = 1; !finished && killAt <= 40; ++killAt) {
      SCOPED_TRACE("killed after write " + std::to_string(killAt));
      test::TempDir dir;
      const auto prefsFile = dir.file("prefs.json");
      {
        PreferencesStore seed(prefsFile);
        seed.setString("rule_sub_account_owner_v1", "u1");
      }
      test::RuleImportPanel panel(dir.file("panel.journal"));
      const test::ChildRun child = test::runChild({KQ_RULE_CRASH_CHILD, "import", prefsFile.string(),
                                                   dir.file("panel.journal").string(), std::to_string(killAt),
                                                   std::to_string(count)},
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
        EXPECT_EQ(ruleItemCount(snapshot[0].rules), count);
      }
      EXPECT_TRUE(test::waitUntil([&] {
        return store.drainsRunning() == 0 && store.mutationDrainsRunning() == 0 && store.writesPending() == 0;
      }));
      listed = store.subscriptions("ap");
      ASSERT_EQ(listed->size(), 1u);
      const std::set<std::string> held = panel.operations();
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(listed->at(0).id, "sub-" + *held.begin());
      EXPECT_TRUE(store.pendingCreates("ap") == nullptr || store.pendingCreates("ap")->empty());
      EXPECT_TRUE(store.pendingMutations("ap") == nullptr || store.pendingMutations("ap")->empty());
      EXPECT_EQ(panel.applied(), count);
      EXPECT_EQ(panel.applied("update") > 0, remainder);
    }
    EXPECT_TRUE(finished) << "the import never ran to its end";
    EXPECT_TRUE(sawDraft);
    EXPECT_TRUE(sawRecord);
  }
}

// A store over the edit panel's subscription "s1" with the production materializer, as the child runs it.
class EditInstall {
 public:
  EditInstall(const std::filesystem::path& prefsFile, test::RuleEditPanel& panel, std::filesystem::path cache)
      : prefs_(prefsFile) {
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [&panel](std::string action, nlohmann::ordered_json params) {
      return panel.query(std::move(action), std::move(params));
    };
    store = std::make_unique<RuleSubscriptions>(std::move(deps));
    RuleBlobMaterializerDeps blobs;
    blobs.store = store.get();
    blobs.download = [&panel](std::string airportId, std::string sha256) {
      return panel.download(std::move(airportId), std::move(sha256));
    };
    blobs.cacheDir = [cache = std::move(cache)] { return cache; };
    blobs.clock = &clock_;
    blobs.runner = &threadRuleWorkRunner();
    materializer = std::make_unique<RuleBlobMaterializer>(std::move(blobs));
    store->setMaterializer(materializer.get());
  }
  ~EditInstall() { settle(); }

  void settle() {
    EXPECT_TRUE(test::waitUntil([&] {
      return store->drainsRunning() == 0 && store->mutationDrainsRunning() == 0 && store->writesPending() == 0 &&
             workersInFlight() == 0;
    }));
  }
  // The rules of "s1" the core would get now.
  std::vector<std::string> blocked() {
    const auto snapshot = test::waitFor(store->snapshotForCore());
    EXPECT_EQ(snapshot.size(), 1u);
    return snapshot.empty() ? std::vector<std::string>{} : snapshot[0].rules.blockDomains.texts();
  }

 private:
  PreferencesStore prefs_;
  test::FakeClock clock_;

 public:
  std::unique_ptr<RuleSubscriptions> store;
  std::unique_ptr<RuleBlobMaterializer> materializer;
};

// The panel holds "s1" and the installation has listed it, nothing cached yet.
struct EditCase {
  explicit EditCase(test::TempDir& dir) : prefsFile(dir.file("prefs.json")), cache(dir.path() / "rule_sub_blobs"), panel(dir.file("panel.json")) {
    {
      PreferencesStore seed(prefsFile);
      seed.setString("rule_sub_account_owner_v1", "u1");
    }
    panel.seed({RuleEntry("domain:a.example", RuleEntryAction::direct), RuleEntry("domain:b.example", RuleEntryAction::block)});
    EditInstall first(prefsFile, panel, cache);
    test::waitFor(first.store->fetchMetadata(first.store->currentScope()));
  }
  test::ChildRun run(const char* mode, int killAt, test::TempDir& dir) {
    return test::runChild({KQ_RULE_CRASH_CHILD, mode, prefsFile.string(), dir.file("panel.json").string(),
                           std::to_string(killAt), cache.string()},
                          dir.file("child.out"));
  }
  std::filesystem::path prefsFile;
  std::filesystem::path cache;
  test::RuleEditPanel panel;
};

TEST(RuleSubscriptionsCrash, AnEditKilledAfterAnyWriteStaysInForceAndIsAppliedOnThePanelOnce) {
  bool finished = false;
  bool sawQueued = false, sawResend = false;  // kills before the send and between the send and its dequeue
  for (int killAt = 1; !finished && killAt <= 20; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    EditCase edit(dir);
    const test::ChildRun child = edit.run("edit", killAt, dir);
    ASSERT_TRUE(child.killed() || child.succeeded()) << child.out;
    finished = child.succeeded();

    EditInstall restarted(edit.prefsFile, edit.panel, edit.cache);
    test::waitFor(restarted.store->ensureLoaded());
    const auto* queued = restarted.store->pendingMutations("ap");
    if (queued != nullptr && !queued->empty()) (edit.panel.sent().empty() ? sawQueued : sawResend) = true;
    // In force before any upload of this run, and once.
    EXPECT_THAT(restarted.blocked(), testing::ElementsAre("domain:b.example", "domain:new.example"));
    restarted.settle();
    EXPECT_TRUE(restarted.store->pendingMutations("ap") == nullptr || restarted.store->pendingMutations("ap")->empty());
    const std::vector<std::string> sent = edit.panel.sent();
    ASSERT_FALSE(sent.empty());
    // A resend after the kill carries the same operation id: the panel applied the edit once.
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 1u);
    EXPECT_EQ(edit.panel.applied().size(), 1u);
    EXPECT_EQ(edit.panel.entries().size(), 3u);
    // The record now names the panel's new blob, which holds the edit.
    EXPECT_THAT(restarted.blocked(), testing::ElementsAre("domain:b.example", "domain:new.example"));
  }
  EXPECT_TRUE(finished) << "the edit never ran to its end";
  EXPECT_TRUE(sawQueued);
  EXPECT_TRUE(sawResend);
}

TEST(RuleSubscriptionsCrash, ABlobCacheWriteKilledLeavesAFileTheNextLoadUsesOnlyWhole) {
  test::TempDir dir;
  EditCase load(dir);
  const test::ChildRun child = load.run("blob", 1, dir);
  ASSERT_TRUE(child.killed()) << child.out;
  // The cache file is whole: the restart uses it without a download.
  {
    EditInstall restarted(load.prefsFile, load.panel, load.cache);
    EXPECT_THAT(restarted.blocked(), testing::ElementsAre("domain:b.example"));
    EXPECT_EQ(load.panel.downloads, 0);
  }
  // A torn copy, as a writer without a temporary would leave it, is never used: downloaded again.
  EditInstall probe(load.prefsFile, load.panel, load.cache);
  const std::filesystem::path file = probe.materializer->blobCacheFile("s1");
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  EXPECT_THAT(probe.blocked(), testing::ElementsAre("domain:b.example"));
  EXPECT_EQ(load.panel.downloads, 1);
}

}  // namespace
}  // namespace kq
