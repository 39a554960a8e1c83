// The entry pool's durable writes survive a crash: a child is killed right after the secure
// store's write of a refreshed snapshot, of a withdrawn scope's deletion or of a dismissed hint
// reaches the preferences file; the restarted child serves what was written while the panel
// refuses pool reads, never to another account, and a dismissed hint stays away.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

struct EntryPoolCrash : ::testing::Test {
  test::TempDir temp;
  std::string prefs = temp.file("shared_preferences.json").string();

  test::ChildRun child(const char* account, const char* panel, const char* action, bool kill) {
    return test::runChild({KQ_ENTRY_POOL_CRASH_CHILD, prefs, account, panel, action, kill ? "1" : "0"}, temp.file("out"));
  }
  // A child that lives: what it serves.
  Json served(const char* account, const char* panel, const char* action = "none") {
    const auto run = child(account, panel, action, false);
    EXPECT_TRUE(run.succeeded()) << run.out;
    return run.succeeded() ? Json::parse(run.out) : Json::object();
  }
};

TEST_F(EntryPoolCrash, ARefreshWrittenBeforeTheKillServesAfterTheRestartToItsAccountOnly) {
  EXPECT_EQ(served("u1", "serve:v1", "refresh")["version"], "v1");
  const auto killed = child("u1", "serve:v2", "refresh", true);
  EXPECT_TRUE(killed.killed()) << killed.out;
  EXPECT_EQ(served("u1", "refuse")["version"], "v2");
  EXPECT_EQ(served("u2", "refuse")["version"], "");
  EXPECT_EQ(served("u1", "refuse")["version"], "v2");  // the other account's start removed nothing
}

TEST_F(EntryPoolCrash, AWithdrawnScopesDeletionHoldsAfterTheKill) {
  EXPECT_EQ(served("u1", "serve:v1", "refresh")["version"], "v1");
  const auto killed = child("u1", "refuse", "withdraw", true);
  EXPECT_TRUE(killed.killed()) << killed.out;
  EXPECT_EQ(served("u1", "refuse")["version"], "");
}

TEST_F(EntryPoolCrash, ADismissedHintStaysAwayAfterTheKill) {
  const auto killed = child("u1", "serve:v1", "dismiss", true);
  EXPECT_TRUE(killed.killed()) << killed.out;
  const Json restarted = served("u1", "serve:v1", "refresh");
  EXPECT_EQ(restarted["version"], "v1");
  EXPECT_EQ(restarted["hint"], false);
  EXPECT_EQ(served("u2", "serve:v1", "refresh")["hint"], true);
}

}  // namespace
}  // namespace kq
