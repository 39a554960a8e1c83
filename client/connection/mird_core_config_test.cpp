// The configuration decisions: LAN exposure, the chained exit against a lane split, and the start
// with its sweep of stale configuration files.
#include <gtest/gtest.h>

#include <fstream>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/errors/node_exceptions.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

// The protocol is one the chain accepts as a TCP entry, so tests can use this node both with and
// without an exit.
ServerNode vmess(const std::string& name = "entry") {
  return ServerNode("127.0.0.1", name, 443, "vmess", json::object(), "5d9a1c2e-3b4f-4e6a-8c7d-2f1e0a9b8c7d", "0");
}

// Drives buildCoreConfig through replaced hooks. The settings and credentials are fixture members
// that the hooks read on each call, and the inputs handed to the builder are kept for inspection.
class CoreConfigTest : public test::MirdCoreFixture {
 protected:
  // Installs the hooks before make() creates the core. The lambdas capture this, so changes a test
  // makes to settings or creds after start() show up in its next build.
  MirdCore& start() {
    parts->settings = [this] { return settings; };
    parts->lanProxyCreds = [this]() -> QCoro::Task<std::optional<LanProxyCreds>> { co_return creds; };
    parts->buildProxyConfig = [this](ProxyConfigInputs inputs) -> QCoro::Task<std::string> {
      // Replaces the inputs of the previous build, so lastInputs describes the latest build that
      // reached the builder.
      lastInputs.emplace(std::move(inputs));
      co_return std::string("{\"ok\":true}");
    };
    parts->recordLaneReason = [this](const ServerNode&, const std::string& reason) { laneReasons.push_back(reason); };
    moreHooks = [this](MirdCoreHooks& hooks) { hooks.connectStages = parts; };
    return make();
  }
  MirdCore::CoreConfigBuild build(MirdCore& mird, ServerNode node, std::optional<LaneSplitPlan> plan = std::nullopt,
                                  std::optional<LaneIpSetSource> ipSet = std::nullopt) {
    // Passes an empty capability object, which names no UDP exit protocols, and a null rules
    // pointer, so the airport rules keep their default.
    return test::waitFor(mird.buildCoreConfig(std::move(node), json::object(), std::string("intent-1"), std::move(ipSet),
                                              std::nullopt, std::move(plan), nullptr));
  }

  // Shared with the core's hooks, which is why a test can still add a hook such as chainExitStatus
  // after start().
  std::shared_ptr<ConnectStageParts> parts = std::make_shared<ConnectStageParts>();
  ConnectSettingsSnapshot settings;
  std::optional<LanProxyCreds> creds;
  std::optional<ProxyConfigInputs> lastInputs;
  std::vector<std::string> laneReasons;
};

TEST_F(CoreConfigTest, LanExposureNeedsTheToggleAndCompleteCredentials) {
  struct Case {
    bool toggle;
    std::optional<LanProxyCreds> creds;
    bool exposed;
    bool fallbackLogged;
  };
  // Covers the toggle off with good credentials, the toggle on with a full pair, with an empty
  // password, and with none. Only the second exposes the LAN, and the fallback line is expected
  // only where the toggle is on but the pair is incomplete.
  const std::vector<Case> cases = {
      {false, LanProxyCreds{"u", "p"}, false, false},
      {true, LanProxyCreds{"u", "p"}, true, false},
      {true, LanProxyCreds{"u", ""}, false, true},
      {true, std::nullopt, false, true},
  };
  MirdCore& mird = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.toggle) + (c.creds ? " " + c.creds->user + "/" + c.creds->pass : " none"));
    settings.lanProxyEnabled = c.toggle;
    creds = c.creds;
    // Log lines are cleared for each case, because the count below expects exactly one or zero
    // from this build alone.
    lines.clear();
    const MirdCore::CoreConfigBuild result = build(mird, vmess());
    EXPECT_EQ(result.configuration, "{\"ok\":true}");
    ASSERT_TRUE(lastInputs);
    EXPECT_EQ(lastInputs->lanExposure.has_value(), c.exposed);
    if (c.exposed) {
      EXPECT_EQ(lastInputs->lanExposure->bindAddress, "0.0.0.0");
      EXPECT_EQ(lastInputs->lanExposure->user, "u");
    }
    EXPECT_EQ(logged("LAN proxy toggle is ON but credentials are missing"), c.fallbackLogged ? 1u : 0u);
    for (const auto& line : lines) EXPECT_EQ(line.find("\"p\""), std::string::npos) << "a password in the log";
  }
}

TEST_F(CoreConfigTest, AChainedExitDropsTheLanePlanAndRefusesAnUnsafeEntry) {
  MirdCore& mird = start();
  const ServerNode exit("10.0.0.9", "exit", 8388, "shadowsocks", json::object(), "pw");
  // The exit is captured by value in a lambda that parts keeps, so it stays available for both
  // builds in this test.
  parts->chainExitStatus = [exit](OutboundChainCapability) -> QCoro::Task<std::optional<ServerNode>> { co_return exit; };
  // The plan and the IP set source are both supplied, so their absence from the result shows that
  // the chain removed them.
  LaneSplitPlan plan(vmess("lane"), {}, false);
  const MirdCore::CoreConfigBuild result = build(mird, vmess(), plan, LaneIpSetSource{"/x", "abc"});
  EXPECT_TRUE(result.chainActive);
  EXPECT_TRUE(result.chainUdpBlocked);  // this core names no UDP exit protocols
  EXPECT_FALSE(result.laneSplitPlan);
  EXPECT_FALSE(result.laneIpSet);
  // Exactly one entry: the reason is recorded once for the dropped plan.
  EXPECT_EQ(laneReasons, (std::vector<std::string>{"disabled_chain"}));
  ASSERT_TRUE(lastInputs);
  EXPECT_TRUE(lastInputs->chainExit);
  EXPECT_FALSE(lastInputs->lanePlan);

  // The exit hook is still installed, so this second build reaches the entry check and throws
  // before the builder is called.
  const ServerNode quic("127.0.0.1", "quic", 443, "hysteria2", json::object(), "pw");
  try {
    build(mird, quic);
    // Reached only if no exception was thrown; FAIL() records the failure and returns from the
    // test.
    FAIL() << "a QUIC entry was accepted";
  } catch (const ChainProxyError& e) {
    EXPECT_EQ(e.code(), "chain_entry_protocol_unsupported");
    EXPECT_EQ(e.message(), "The selected airport node cannot be used as a TCP chain entry.");
  }
}

TEST_F(CoreConfigTest, WithoutAPlanTheLaneArtefactsAreDropped) {
  MirdCore& mird = start();
  MirdCore::CoreConfigBuild result = build(mird, vmess(), std::nullopt, LaneIpSetSource{"/x", "abc"});
  EXPECT_FALSE(result.laneIpSet);
  EXPECT_FALSE(result.chainActive);
  // The same IP set source now comes with a plan, so it is kept and the plan is marked as using
  // it.
  result = build(mird, vmess(), LaneSplitPlan(vmess("lane"), {}, false), LaneIpSetSource{"/x", "abc"});
  ASSERT_TRUE(result.laneSplitPlan);
  EXPECT_TRUE(result.laneSplitPlan->laneIpSetActive);
  // The protocol comes from the node given to build(), which buildCoreConfig passes to
  // withLaneIpSet.
  EXPECT_EQ(result.laneSplitPlan->laneIpSetProtocol, "vmess");
}

// The core start sweeps our stale configuration files out of the temporary folder.
TEST_F(CoreConfigTest, TheCoreStartSweepsStaleConfigurations) {
  MirdCore& mird = start();
  test::TempDir temp;
  std::ofstream(temp.path() / "dravi_cfg_old.json") << "{}";
  // Holds the same marker in the middle of its name, not at the start, and must survive: the sweep
  // may not remove a file merely because its name contains the marker.
  std::ofstream(temp.path() / "mine_dravi_cfg_.json") << "{}";
  // Must come before the start, which reads the directory when it is called; otherwise the real
  // temporary folder would be swept.
  mird.setStaleConfigDir(temp.path());
  EXPECT_EQ(test::waitFor(mird.startCoreWithConfig("{}")), 0);
  // Polls with a waiting helper instead of checking once, so the test does not depend on the exact
  // moment the worker deletes the file.
  EXPECT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(temp.path() / "dravi_cfg_old.json"); }));
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "mine_dravi_cfg_.json"));
  EXPECT_EQ(test::waitFor(mird.stop()), 0);
}

}  // namespace
}  // namespace kq
