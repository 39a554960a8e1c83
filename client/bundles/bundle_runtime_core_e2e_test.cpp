// The bundle runtime over the real stand-in core, with envelopes the local test panel signed: the
// core trusts the deployment's document key through the trust file the app writes, verifies and
// runs what the panel published, holds the kill switch it names, and clears it only for the
// switch it holds.
#include <gtest/gtest.h>

#include "client/bundles/bundle_runtime.h"
#include "client/bundles/zuvavoroz_bundle_calls.h"
#include "client/core/zuvavoroz.h"
#include "client/net/bundle_trust_file.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The session key provider in the test below returns this for the load.
constexpr const char* kDeviceKey = "8c1f2e3d4c5b6a79880f1e2d3c4b5a6978695a4b3c2d1e0f8c1f2e3d4c5b6a79";

// Follows two signed bundles and one altered copy through staging, activation, scope matching and
// clearing, with the runtime's own calls as the only way in.
TEST(BundleRuntimeOverStandInCore, RunsWhatThePanelSignedAndRefusesWhatItDidNot) {
  test::TestPanel panel;
  const json user = panel.control("/users", {{"email", "bundles@example.test"}, {"password", "pw"}});
  auto publish = [&](const json& envelope) {
    return panel.control("/bundles/publish", {{"user_id", user["id"]}, {"envelope", envelope}});
  };
  const json persona = publish({{"bundle_id", "persona-1"},
                                {"payload_kind", "flow_persona"},
                                {"payload", {{"persona_id", "p1"}, {"persona_kind", "low_latency"}, {"priority", 4}}}});
  // The switch is limited to one node address, so it can be active in the core and still not
  // engage until the client names that node.
  const json nodeSwitch = publish(
      {{"bundle_id", "ks-node"},
       {"payload_kind", "kill_switch"},
       {"payload", {{"switch_id", "ks-node"}, {"scope", "node"}, {"scope_value", "203.0.113.7:443"}, {"engaged", true},
                    {"reason_code", "maintenance"}, {"user_message", "This node is paused"}}}});
  // The copy keeps everything else the panel returned for the persona, but its id and payload no
  // longer match what was signed.
  json forged = persona;
  forged["bundle_id"] = "persona-forged";
  forged["payload"]["persona_id"] = "p2";

  ZuvavOrozSetup setup;
  setup.executableDir = KQ_BUILD_BIN_DIR;
  ZuvavOroz core(setup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  test::TempDir dataDir;
  // The trust file has to be in the data directory before setup is called on it.
  writeBundleTrustFile(dataDir.path(), panel.transportBundle());
  ASSERT_EQ(core.setup(dataDir.path().string()), 0);

  ZuvavOrozBundleCalls calls(core);
  KillSwitchTransitions transitions;
  test::FakeClock clock;
  BundleRuntime runtime(calls, transitions, clock);
  ASSERT_TRUE(runtime.hasBundleRuntime());
  const json capability = core.queryCapabilities().value()["bundle_runtime"];
  EXPECT_EQ(capability["kernel_version"], "2.18.0");
  EXPECT_EQ(capability["trusted_key"], true);
  EXPECT_TRUE(capability["payload_kinds"].contains("kill_switch"));

  runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string(kDeviceKey); });
  const std::string batch = json::array({persona, nodeSwitch, forged}).dump();
  // Three envelopes go in and the answer counts the two accepted, so one bad envelope does not
  // sink the batch.
  EXPECT_EQ(test::waitFor(runtime.loadMany(batch)), 2) << "the forged copy is not staged";
  // An id that was never staged gives a negative code, which runCoreCall logs and hands back
  // unchanged.
  EXPECT_EQ(test::waitFor(runtime.activate("persona-forged")), -4);
  EXPECT_EQ(test::waitFor(runtime.activate("persona-1")), 0);
  EXPECT_EQ(test::waitFor(runtime.activate("ks-node")), 0);

  // A copy, because status is compared across later applies.
  BundleStatus status = runtime.refreshStatus();
  EXPECT_FALSE(status.running) << "no engine runs";
  EXPECT_FALSE(status.killSwitchEngaged) << "the switch names a node this client is not on";
  ASSERT_TRUE(status.flowPersonas);
  ASSERT_EQ(status.flowPersonas->size(), 1u);
  EXPECT_EQ(status.flowPersonas->front().personaId, "p1");
  EXPECT_EQ(status.flowPersonas->front().priority, 4);

  EXPECT_EQ(runtime.updateClientIdentity("AIRPORT_1", "digest", std::string(), std::string("203.0.113.7:443")), 0);
  // updateClientIdentity does not read the status itself, so the new scope match shows only after
  // this refresh.
  status = runtime.refreshStatus();
  ASSERT_TRUE(status.killSwitchEngaged);
  ASSERT_TRUE(status.killSwitchPolicy);
  EXPECT_EQ(status.killSwitchPolicy->switchId, "ks-node");
  EXPECT_EQ(status.killSwitchPolicy->userMessage, "This node is paused");
  // The test never chose a sequence, so it takes the one the core reports; a clear has to name it.
  const std::int64_t sequence = status.killSwitchPolicy->sequence;

  // With the right sequence but another id the core answers 1, and the runtime keeps the error
  // text. The rfind from position 0 tests for a prefix.
  EXPECT_EQ(runtime.clearRemoteKillSwitch("ks-other", sequence), 1);
  EXPECT_EQ(runtime.lastClearError().value_or("").rfind("remote_kill_switch_owner:", 0), 0u);
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);
  // Code 0 allows the release, and the refresh inside the clear carries it out.
  EXPECT_EQ(runtime.clearRemoteKillSwitch("ks-node", sequence), 0);
  EXPECT_FALSE(runtime.refreshStatus().killSwitchEngaged) << "released after the core cleared it";
}

}  // namespace
}  // namespace kq
