// Crash safety of the pack's disk cache: a child refreshing the pack is killed with SIGKILL right
// before its new binary cache, or its new identity sidecar, replaces the old one. After the crash
// the folder still holds a whole pack that a new store loads, with an identity only when the
// sidecar belongs to it; the stray temporary goes with the next clearing.
#include <gtest/gtest.h>

#include "client/routing/rules/testing/routing_rules_fixture.h"
#include "tools/test_support/child_run.h"

namespace kq {
namespace {

using namespace routing_rules_test;
using test::ChildRun;

class RoutingRulesCrashTest : public StoreFixture {
 protected:
  ChildRun runChild(const std::string& killPoint) {
    return test::runChild({KQ_ROUTING_RULES_CRASH_CHILD, support.string(), killPoint},
                          dir.file("child-" + killPoint + ".out"));
  }

  bool strayTemporary() const {
    for (const auto& entry : std::filesystem::directory_iterator(support))
      if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  }
};

TEST_F(RoutingRulesCrashTest, AKillDuringACacheWriteKeepsAWholePack) {
  struct Row {
    const char* killPoint;
    const char* version;  // of the pack a new store loads
    bool identity;        // whether the sidecar still describes it
  };
  const Row rows[] = {{"binary", "v1", true}, {"sidecar", "j2", false}, {"none", "j2", true}};
  const RoutingRuleLists old = lists("v1", "air-1", {"old.cn"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.killPoint);
    seedBinary(old);
    seedSidecar({"air-1", "m1", "v1", "https://blobs.test/r/m1.rlrb", digestOf(blobOf(old)), std::nullopt});

    const ChildRun run = runChild(row.killPoint);
    if (std::string(row.killPoint) == "none") {
      ASSERT_TRUE(run.succeeded()) << run.status;
      EXPECT_EQ(run.out, "j2\n");
      EXPECT_FALSE(strayTemporary());
    } else {
      ASSERT_TRUE(run.killed()) << run.status << " " << run.out;
      EXPECT_TRUE(strayTemporary());
    }

    token.reset();
    makeStore();
    test::waitFor(store->ensureLoaded());
    const RoutingPack pack = store->currentPack();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, row.version);
    EXPECT_EQ(static_cast<bool>(store->identity()), row.identity);
    if (store->identity()) {
      EXPECT_EQ(store->identity()->packVersion, row.version);
    }

    test::waitFor(store->clearCache());
    EXPECT_FALSE(strayTemporary());
    EXPECT_TRUE(std::filesystem::is_empty(support));
  }
}

}  // namespace
}  // namespace kq
