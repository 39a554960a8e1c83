/*
 * Exercises the bundle runtime through its public methods, with a temporary folder, a settable
 * clock and a settable running flag in place of the engine. Envelopes are built as plain JSON,
 * signed by the fixture's signer, loaded as one batch and activated in order; the assertions then
 * read the parsed status document. A restart is played by making a second runtime on the same
 * folder, so only what was written to disk carries over.
 */
#include "native/zuvavoroz/bundle_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "native/zuvavoroz/testing/bundle_signer.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// 64 hexadecimal digits, that is 32 bytes, inside the 16 to 64 that setSessionKey accepts.
constexpr const char* kDeviceKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The bundle id joins id and sequence, as in "g@4", so several sequences of one switch can be
// staged side by side. scope_value is left out when empty, as a global switch has none.
json killSwitch(const std::string& id, int64_t sequence, const std::string& scope, const std::string& value = "",
                bool engaged = true) {
  json payload = {{"switch_id", id}, {"scope", scope}, {"engaged", engaged}, {"reason_code", "abuse"},
                  {"reason_message", "held by the operator"}, {"user_message", "Service paused"}};
  if (!value.empty()) payload["scope_value"] = value;
  return {{"bundle_id", id + "@" + std::to_string(sequence)}, {"payload_kind", "kill_switch"}, {"sequence", sequence},
          {"payload", payload}};
}

// Carries no schema_version, which lets the row test see the default of 1 filled in by the status.
json runtimePersona(const std::string& id, int64_t sequence) {
  return {{"bundle_id", id + "@" + std::to_string(sequence)}, {"payload_kind", "flow_persona"}, {"sequence", sequence},
          {"payload", {{"persona_id", id}, {"persona_kind", "browser"}, {"applies_to_outbound_tags", {"p0"}}}}};
}

class BundleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("kq-bundles-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The trust file has to exist before the first loadMany, which would otherwise answer -5.
    signer_.writeTrustFile(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<BundleRuntime> makeRuntime() {
    // The hooks capture the fixture and read its atomics on every call, so a test can move the
    // clock or stop the engine under a live runtime.
    return std::make_unique<BundleRuntime>(BundleRuntime::Hooks{
        [this] { return folder_.string(); }, [this] { return running_.load(); }, [this] { return now_.load(); }});
  }
  // Loads and activates each envelope; the activation codes in order.
  std::vector<int32_t> apply(BundleRuntime& runtime, const std::vector<json>& envelopes) {
    json batch = json::array();
    for (const json& e : envelopes) batch.push_back(signer_.sign(e));
    std::string error;
    // Expects every envelope to be staged, so this helper suits valid batches only. The bundle ids
    // must differ too, or the second activation of an id would find nothing staged.
    EXPECT_EQ(runtime.loadMany(batch.dump(), error), static_cast<int32_t>(envelopes.size())) << error;
    std::vector<int32_t> codes;
    for (const json& e : envelopes) codes.push_back(runtime.activate(e["bundle_id"].get<std::string>(), error));
    return codes;
  }
  static json status(BundleRuntime& runtime) { return json::parse(runtime.status()); }

  fs::path folder_;
  testing::BundleSigner signer_;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> now_{1'800'000'000};
};

TEST_F(BundleRuntimeTest, ForgedOrUntrustedEnvelopesAreNeverStaged) {
  auto runtime = makeRuntime();
  testing::BundleSigner stranger;
  // One good envelope, one signed by a signer the trust file does not name, and one entry that is
  // no object. Only the first is counted, and the bad ones do not stop it.
  json batch = json::array({signer_.sign(runtimePersona("a", 1)), stranger.sign(runtimePersona("b", 1)), json("not an envelope")});
  std::string error;
  EXPECT_EQ(runtime->loadMany(batch.dump(), error), 1);
  EXPECT_NE(error.find("b@1: signature does not verify"), std::string::npos) << error;
  EXPECT_EQ(runtime->activate("b@1", error), -4);
  EXPECT_EQ(runtime->activate("a@1", error), 0);
  EXPECT_EQ(runtime->activate("a@1", error), -4) << "an activation takes the staged bundle";
  EXPECT_EQ(runtime->loadMany("{\"bundle_id\":\"a\"}", error), -1);

  // A new runtime is needed here because the first one keeps the key it has already read, even
  // with the file gone.
  fs::remove(folder_ / kBundleTrustFile);
  auto untrusting = makeRuntime();
  EXPECT_EQ(untrusting->loadMany(batch.dump(), error), -5);
  EXPECT_NE(error.find("bundle_trust.json"), std::string::npos);
  EXPECT_EQ(untrusting->capability()["trusted_key"], false);
}

TEST_F(BundleRuntimeTest, AKillSwitchHoldsOnlyTheClientsItsScopeNames) {
  struct Case {
    json envelope;
    json identity;
    bool engaged;
  };
  const json identity = {{"auth_account_hash", "digest-1"}, {"airport_id", "air-1"}, {"node_id", "1.2.3.4:443"}};
  const Case cases[] = {
      {killSwitch("g", 1, "global"), json::object(), true},
      {killSwitch("a", 1, "airport", "air-1"), identity, true},
      {killSwitch("a", 1, "airport", "air-2"), identity, false},
      {killSwitch("u", 1, "user", "digest-1"), identity, true},
      {killSwitch("u", 1, "user", "digest-2"), identity, false},
      {killSwitch("n", 1, "node", "1.2.3.4:443"), identity, true},
      {killSwitch("n", 1, "node", "1.2.3.4:443"), json::object(), false},
      {killSwitch("g", 1, "global", "", false), json::object(), false},
  };
  for (const Case& c : cases) {
    // Each case gets its own runtime. No device key is set, so no sealed set is written and
    // nothing leaks from one case into the next.
    auto runtime = makeRuntime();
    std::string error;
    ASSERT_EQ(runtime->setClientIdentity(c.identity.dump(), error), 0);
    ASSERT_EQ(apply(*runtime, {c.envelope}), std::vector<int32_t>{0});
    json s = status(*runtime);
    EXPECT_EQ(s["kill_switch_engaged"], c.engaged) << c.envelope.dump() << " for " << c.identity.dump();
    EXPECT_EQ(s.contains("kill_switch_policy"), c.engaged);
    if (c.engaged) {
      const json& policy = s["kill_switch_policy"];
      EXPECT_EQ(policy["switch_id"], c.envelope["payload"]["switch_id"]);
      EXPECT_EQ(policy["sequence"], 1);
      EXPECT_EQ(policy["user_message"], "Service paused");
      EXPECT_EQ(policy["scope"], c.envelope["payload"]["scope"]);
    }
  }
  auto runtime = makeRuntime();
  std::string error;
  ASSERT_EQ(runtime->setClientIdentity(identity.dump(), error), 0);
  apply(*runtime, {killSwitch("n", 1, "node", "1.2.3.4:443")});
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], true);
  // The switch stays active while the identity is emptied, which shows that matching is done when
  // the status is built and not at activation.
  ASSERT_EQ(runtime->setClientIdentity("{}", error), 0);
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], false) << "another node is not held by it";
  EXPECT_EQ(runtime->setClientIdentity("{\"node_id\":7}", error), -1);
  EXPECT_EQ(runtime->setClientIdentity("[]", error), -1);
}

TEST_F(BundleRuntimeTest, RowsComeFromActivePayloadsAndAnOlderSequenceNeverReplacesANewer) {
  auto runtime = makeRuntime();
  now_ = 1'800'000'100;
  // p1@5 is installed and p1@7 replaces it; p2@6 becomes the active bundle; p1@6 is older than 7,
  // so it returns 0 but changes neither the row nor the active bundle id.
  EXPECT_EQ(apply(*runtime, {runtimePersona("p1", 5), runtimePersona("p1", 7), runtimePersona("p2", 6), runtimePersona("p1", 6)}),
            (std::vector<int32_t>{0, 0, 0, 0}));
  json s = status(*runtime);
  ASSERT_EQ(s["flow_personas"].size(), 2u);
  EXPECT_EQ(s["flow_personas"][0]["persona_id"], "p1");
  EXPECT_EQ(s["flow_personas"][0]["sequence"], 7);
  EXPECT_EQ(s["flow_personas"][0]["schema_version"], 1);
  EXPECT_EQ(s["flow_personas"][0]["active_since_unix"], 1'800'000'100);
  EXPECT_EQ(s["flow_personas"][1]["persona_id"], "p2");
  EXPECT_EQ(s["active_bundle_id"], "p2@6");
  EXPECT_EQ(s["last_activation_result"], "Ok (superseded by sequence 7)");
  for (const char* list : {"protocol_templates", "packet_templates", "scenario_policies"}) EXPECT_EQ(s[list], json::array());
}

TEST_F(BundleRuntimeTest, ClearCodesFollowTheHeldSwitchAndAClearedSwitchIsNotEngagedByItsReplay) {
  auto runtime = makeRuntime();
  std::string error;
  EXPECT_EQ(runtime->clearRemoteKillSwitch(" ", 1, error), -1);
  EXPECT_EQ(runtime->clearRemoteKillSwitch("g", 0, error), -1);
  // The key check comes before the search for a held switch: the same request gives 3 below zero
  // here and 2 once the key is installed.
  EXPECT_EQ(runtime->clearRemoteKillSwitch("g", 1, error), -3) << "no device key, nothing is cleared";
  ASSERT_EQ(runtime->setSessionKey(kDeviceKey, error), 0);
  EXPECT_EQ(runtime->clearRemoteKillSwitch("g", 1, error), 2);

  ASSERT_EQ(runtime->setClientIdentity(json{{"airport_id", "air-1"}}.dump(), error), 0);
  apply(*runtime, {killSwitch("g", 4, "global"), killSwitch("a", 9, "airport", "air-1")});
  // Both switches apply to this client, but a at 9 outranks g at 4. The request for g is answered
  // with the record of a, though g is engaged as well.
  EXPECT_EQ(runtime->clearRemoteKillSwitch("g", 4, error), 1);
  const std::string prefix = "remote_kill_switch_owner:";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_EQ(json::parse(error.substr(prefix.size())),
            json({{"switch_id", "a"}, {"sequence", 9}, {"scope", "airport"}, {"scope_value", "air-1"}}));
  EXPECT_EQ(runtime->clearRemoteKillSwitch("a", 8, error), 1) << "an older sequence does not own the switch";

  EXPECT_EQ(status(*runtime)["active_bundle_id"], "a@9");
  EXPECT_EQ(runtime->clearRemoteKillSwitch("a", 9, error), 0);
  // Releasing the stronger switch uncovers the one beneath it, so the client stays held until g is
  // cleared too.
  EXPECT_EQ(status(*runtime)["kill_switch_policy"]["switch_id"], "g");
  EXPECT_EQ(status(*runtime)["active_bundle_id"], "g@4") << "a cleared switch is no longer the active bundle";
  EXPECT_EQ(runtime->clearRemoteKillSwitch("g", 4, error), 0);
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], false);
  EXPECT_EQ(status(*runtime)["active_bundle_id"], "");

  // The verdict recorded sequence 4 for g, so the replay at 4 is accepted with code 0 but engages
  // nothing, while 5 lies above the mark.
  EXPECT_EQ(apply(*runtime, {killSwitch("g", 4, "global")}), std::vector<int32_t>{0});
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], false) << "the journal's replay of a cleared switch";
  apply(*runtime, {killSwitch("g", 5, "global")});
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], true) << "a newer engagement holds again";

  // The knobs file is written before the runtime is made, because knobs are read once per folder.
  // g@5 reaches the new runtime through the sealed file, so there is a switch to refuse to clear.
  std::ofstream(folder_ / kBundleKnobsFile) << R"({"offline_remote_clear": false})";
  auto strict = makeRuntime();
  ASSERT_EQ(strict->setSessionKey(kDeviceKey, error), 0);
  EXPECT_EQ(strict->capability()["offline_remote_clear"], false);
  running_ = false;
  EXPECT_EQ(strict->clearRemoteKillSwitch("g", 5, error), -4);
  EXPECT_EQ(status(*strict)["kill_switch_engaged"], true);
}

TEST_F(BundleRuntimeTest, TheLastKnownGoodSetComesBackOnlyUnderTheSameDeviceKey) {
  std::string error;
  {
    auto runtime = makeRuntime();
    ASSERT_EQ(runtime->setSessionKey(kDeviceKey, error), 0);
    // Both switches are global and g has the higher sequence, so g is the one held and can be
    // cleared first. x stays active and is saved beside the persona and the verdict on g.
    apply(*runtime, {killSwitch("g", 2, "global"), runtimePersona("p1", 3), killSwitch("x", 1, "global")});
    ASSERT_EQ(runtime->clearRemoteKillSwitch("g", 2, error), 0);
  }
  std::string sealed;
  {
    std::ifstream in(folder_ / kBundleLkgFile, std::ios::binary);
    sealed.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(sealed.find("persona_kind"), std::string::npos) << "the set is not kept in clear";

  now_ += 30;
  auto restarted = makeRuntime();
  // Nothing is loaded until the device key is set, even though the sealed file is already in the
  // folder.
  EXPECT_EQ(status(*restarted)["lkg_loaded"], false);
  ASSERT_EQ(restarted->setSessionKey(kDeviceKey, error), 0);
  json s = status(*restarted);
  EXPECT_EQ(s["lkg_loaded"], true);
  EXPECT_EQ(s["lkg_age_seconds"], 30);
  EXPECT_EQ(s["kill_switch_policy"]["switch_id"], "x");
  EXPECT_EQ(s["flow_personas"].size(), 1u);
  EXPECT_EQ(apply(*restarted, {killSwitch("g", 2, "global")}), std::vector<int32_t>{0});
  EXPECT_EQ(status(*restarted)["kill_switch_policy"]["switch_id"], "x") << "the verdict on g survived the restart";

  // The wrong key leaves the runtime empty without an error code; lkg_loaded is what tells the two
  // cases apart.
  auto otherKey = makeRuntime();
  ASSERT_EQ(otherKey->setSessionKey(std::string(64, 'f'), error), 0);
  EXPECT_EQ(status(*otherKey)["lkg_loaded"], false);

  // A single flipped bit in the middle of the file is enough for the whole set to be refused, even
  // under the right key.
  sealed[sealed.size() / 2] ^= 1;
  std::ofstream(folder_ / kBundleLkgFile, std::ios::binary) << sealed;
  auto tampered = makeRuntime();
  ASSERT_EQ(tampered->setSessionKey(kDeviceKey, error), 0);
  EXPECT_EQ(status(*tampered)["lkg_loaded"], false);
  EXPECT_EQ(tampered->setSessionKey("abc", error), -1);
}

TEST_F(BundleRuntimeTest, AnUnchangedRuntimeAnswersTheSameStatusAndTheLocalSwitchIsItsOwn) {
  auto runtime = makeRuntime();
  std::string error;
  std::string first = runtime->status();
  EXPECT_EQ(runtime->status(), first);
  // No setter is called, so the cached text can only be replaced because status() compares the
  // running flag as well as the version.
  running_ = false;
  EXPECT_EQ(status(*runtime)["running"], false);
  ASSERT_EQ(runtime->setLocalKillSwitch(error), 0);
  EXPECT_EQ(status(*runtime)["kill_switch_policy"]["switch_id"], "local");
  EXPECT_EQ(runtime->clearLocalKillSwitch(), 0);
  EXPECT_EQ(runtime->clearLocalKillSwitch(), 2);
  EXPECT_EQ(status(*runtime)["kill_switch_engaged"], false);
}

}  // namespace
}  // namespace zuv
