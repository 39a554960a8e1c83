// The binding against the scripted core's transactional egress: each entry point's answers, the
// scripted ones, and the core's record outliving the library and a killed process.
#include "client/core/zuvavoroz_egress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <regex>

#include "client/core/core_load_failure.h"
#include "client/core/testing/fake_egress_hooks.h"
#include "client/core/zuvavoroz.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace abi = egress_abi;

// Two well-formed scopes of 64 hex digits that differ in the digit alone, so a refusal of the
// second is about the mismatch and not about its shape.
const std::string kScope = "sha256:" + std::string(64, 'a');
const std::string kOtherScope = "sha256:" + std::string(64, 'b');

// The host is the one thing that varies. It separates the fingerprints of two outbounds, and it is
// also what the scripts set through the hooks match on.
json outbound(const std::string& host) {
  // json::array states outright that this is a list holding one object, rather than leaving
  // nlohmann to infer the type from nested braces.
  return {{"c", "b1"}, {"s", {{"sv", json::array({{{"a", host}, {"p", 443}}})}}}, {"t", "p0"}};
}

json configureRequest(const std::string& scope = kScope) {
  return {{"schema_version", 1}, {"contract", "host_replay@1"}, {"scope_id", scope},
          {"protocol_scope", "xray_outbound@1"}, {"preflight_profile", "operator_default@1"}};
}
// Arming binds an operation id to the fingerprint of one outbound under one scope. The fingerprint
// comes from the identity entry point, so a core has to be configured before a useful arm request
// can be built.
json armRequest(const std::string& operation, const std::string& fingerprint, const std::string& scope = kScope) {
  return {{"schema_version", 1}, {"operation_id", operation}, {"scope_id", scope},
          {"protocol_scope", "xray_outbound@1"}, {"config_fingerprint", fingerprint}};
}
// Carries neither scope nor fingerprint: the core works out the fingerprint of the outbound itself
// and compares it with the armed one, which is why a switch to a.lan after arming b.lan answers
// fingerprint_mismatch.
json switchRequest(const std::string& operation, const json& out) { return {{"operation_id", operation}, {"outbound", out}}; }
// Must repeat the generation and fingerprint of the pending operation. The disposition has to suit
// its phase: "applied" once the switch has committed, "discarded" while it is still prepared.
json ackRequest(const std::string& operation, int64_t generation, const std::string& fingerprint,
                const std::string& disposition, const std::string& scope = kScope) {
  return {{"schema_version", 1}, {"scope_id", scope}, {"operation_id", operation}, {"generation_id", generation},
          {"config_fingerprint", fingerprint}, {"protocol_scope", "xray_outbound@1"}, {"disposition", disposition}};
}

// An executable folder holding a copy of the scripted core: each copy is a module of its own, as
// a fresh process would load it.
fs::path withScriptedCore(const fs::path& folder) {
  fs::create_directories(folder / "data/dravi-rt");
  // copy_file without options throws when the target exists, so a folder can be prepared once
  // only. Give each core a folder of its own.
  fs::copy_file(test::fakeCorePath("scripted"), folder / "data/dravi-rt" / kCoreLibraryFileName);
  return folder;
}

// The binding loaded on one copy of the scripted core whose data folder is `dataDir`.
class ScriptedCore {
 public:
  // The order matters: the library is copied before the binding looks for it, the data folder is
  // set before any entry point is called, and the hooks come last because they need the path of
  // the loaded library. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  explicit ScriptedCore(const fs::path& dataDir) {
    ZuvavOrozSetup setup;
    setup.executableDir = withScriptedCore(dir_.path());
    setup.log = [](std::string_view) {};
    core_ = std::make_unique<ZuvavOroz>(setup);
    EXPECT_TRUE(test::waitFor(core_->initialize()));
    EXPECT_EQ(core_->setup(dataDir.string()), 0);
    // Attaches to the very file the binding loaded, so scripts set through the hooks act on the
    // core under test and not on another copy. The path is dereferenced unchecked, so a failed
    // load has to be looked for in the expectations above.
    hooks_.emplace(*core_->libraryPath());
  }
  ZuvavOroz& core() { return *core_; }
  const test::FakeEgressHooks& hooks() const { return *hooks_; }

  // Returns the raw answer without judging it, for tests that expect a failed switch, a null
  // answer or a parse error. Pass no request for the recovery entry point, which takes none.
  std::optional<json> call(const char* entryPoint, const std::optional<json>& request) {
    return test::waitFor(core_->callTransactionalJson(entryPoint, request ? std::optional(request->dump()) : std::nullopt));
  }
  // The result of an answer that must be a success.
  json ok(const char* entryPoint, const std::optional<json>& request = std::nullopt) {
    const std::optional<json> answer = call(entryPoint, request);
    // A missing answer and an answer without "ok" both count as failures here. The test goes on
    // with a null json as the result, so later checks in the same test may fail as a consequence
    // of this one.
    EXPECT_TRUE(answer && answer->value("ok", false)) << entryPoint << ": " << (answer ? answer->dump() : "none");
    return answer && answer->contains("result") ? (*answer)["result"] : json();
  }
  // The error code of an answer that must be a management error, with its exact envelope.
  std::string refused(const char* entryPoint, const std::optional<json>& request = std::nullopt) {
    const std::optional<json> answer = call(entryPoint, request);
    // "none" is not one of the error codes, so a missing answer shows up as a readable mismatch in
    // the caller's comparison.
    if (!answer) return "none";
    std::vector<std::string> keys;
    // ordered_json keeps the order of the text, so this checks the order of the three keys as well
    // as their names. An answer that also carries "result", such as a failed switch, does not fit
    // this envelope and goes through call() instead.
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error_code", "error"})) << answer->dump();
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_TRUE((*answer)["error"].is_string());
    return answer->value("error_code", std::string());
  }
  // Reads the core's record through the hooks and not through an entry point, so it also works
  // when the core would refuse a request. No record reads as JSON null.
  json record() const { return json::parse(hooks_->record().value_or("null")); }

  // Configured, with the fingerprint of `out` under the scope.
  std::string configureFor(const json& out, const std::string& scope = kScope) {
    // Configure has to come first: an unconfigured core answers identity with invalid_lifecycle.
    // The scope chosen here also enters the fingerprint, so the same outbound gives another value
    // under kOtherScope.
    ok(abi::kConfigure, configureRequest(scope));
    return ok(abi::kIdentity, out)["config_fingerprint"];
  }

 private:
  // Members are destroyed in reverse order: the hooks go first, then the binding, and the folder
  // holding the library last, when neither uses it any more.
  test::TempDir dir_;
  std::unique_ptr<ZuvavOroz> core_;
  std::optional<test::FakeEgressHooks> hooks_;
};

TEST(ScriptedCoreEgress, AnnouncesATransactionalCore) {
  test::TempDir data;
  ScriptedCore c(data.path());
  EXPECT_TRUE(c.core().hasTransactionalEgressAbi());
  EXPECT_TRUE(c.core().supportsEgressConnectionSession());
  const json caps = c.core().queryCapabilities().value();
  // Comparing the dumped text fixes the order of the keys too, which works because ordered_json
  // does not sort them.
  EXPECT_EQ(caps["transactional_egress_switch"].dump(),
            R"({"schema_version":1,"preserves_existing_flows":true,"preflight":true,"ordered_endpoint_generation":true,)"
            R"("durable_reconciliation":true})");
  EXPECT_EQ(caps["rule_preserving_outbound_swap"].dump(),
            R"({"schema_version":1,"preserves_routing":true,"preserves_existing_flows":true,"connection_session_id":true})");
  EXPECT_EQ(caps["lane_split"].dump(), R"({"schema_version":1,"android_jni_abi":4,"installed_proxy_tag":"proxy"})");
  EXPECT_TRUE(caps.contains("geo"));

  // A document the test scripts keeps its own entry and gains the missing ones.
  using Text = void (*)(const char*);
  // The cast is unchecked, so Text must match the signature of the exported function exactly.
  reinterpret_cast<Text>(c.hooks().library().require("fake_script_capabilities"))(R"({"lane_split":null})");
  const json scripted = c.core().queryCapabilities().value();
  // An explicit null counts as an entry the document already has, so it is kept and not filled in.
  EXPECT_TRUE(scripted["lane_split"].is_null());
  EXPECT_TRUE(scripted["transactional_egress_switch"].is_object());

  c.hooks().capabilities(false);
  c.hooks().connectionSession(0);
  // The scripted document is still in force, but with the capabilities switched off nothing is
  // added to it.
  EXPECT_EQ(c.core().queryCapabilities().value().dump(), R"({"lane_split":null})");
  EXPECT_FALSE(c.core().supportsEgressConnectionSession());
}

// Follows op-1 through its whole life and reads the recovery status after each step: clean after
// configure, prepared after arm, committed after the switch, clean again after the
// acknowledgement. The text of each answer is compared, so renaming or reordering a field fails
// here.
TEST(ScriptedCoreEgress, OneSwitchFromConfigureToAcknowledgement) {
  test::TempDir data;
  ScriptedCore c(data.path());
  EXPECT_EQ(c.refused(abi::kRecovery), "invalid_lifecycle");  // a restarted core is configured first
  EXPECT_EQ(c.ok(abi::kConfigure, configureRequest()).dump(),
            R"({"status":"configured","contract":"host_replay@1","protocol_scope":"xray_outbound@1",)"
            R"("switch_ready":true,"recovery_required":false})");
  EXPECT_EQ(c.ok(abi::kRecovery).dump(), R"({"status":"clean","switch_ready":true})");

  const json identity = c.ok(abi::kIdentity, outbound("b.lan"));
  EXPECT_EQ(identity["schema_version"], 1);
  EXPECT_EQ(identity["protocol_scope"], "xray_outbound@1");
  const std::string fp = identity["config_fingerprint"];
  EXPECT_TRUE(std::regex_match(fp, std::regex("hmac-sha256:[0-9a-f]{64}"))) << fp;
  // The same outbound in another key order is the same configuration; another outbound is not.
  EXPECT_EQ(c.ok(abi::kIdentity, json::parse(R"({"t":"p0","s":{"sv":[{"p":443,"a":"b.lan"}]},"c":"b1"})"))["config_fingerprint"], fp);
  // Only the host differs, which is enough for another fingerprint.
  EXPECT_NE(c.ok(abi::kIdentity, outbound("a.lan"))["config_fingerprint"], fp);

  const json armed = c.ok(abi::kArm, armRequest("op-1", fp));
  EXPECT_EQ(armed.dump(), R"({"status":"armed","operation_id":"op-1","generation_id":1,"config_fingerprint":")" + fp + "\"}");
  // Repeating an arm is harmless: the core recognises operation and fingerprint and uses up no
  // generation, as the recovery answer below still shows generation 1.
  EXPECT_EQ(c.ok(abi::kArm, armRequest("op-1", fp))["status"], "already_armed");
  const json prepared = c.ok(abi::kRecovery);
  EXPECT_EQ(prepared.dump(), R"({"status":"prepared","scope_id":")" + kScope +
                                 R"(","operation_id":"op-1","generation_id":1,"config_fingerprint":")" + fp +
                                 R"(","protocol_scope":"xray_outbound@1","required_action":"discard"})");
  // Configuring again under the same scope is allowed with an operation pending. It leaves op-1 in
  // place and reports it, where the first configure answered false.
  EXPECT_EQ(c.ok(abi::kConfigure, configureRequest())["recovery_required"], true);

  json request = switchRequest("op-1", outbound("b.lan"));
  request["connection_session_id"] = "session-7";
  const std::optional<json> switched = c.call(abi::kSwitch, request);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->dump(), R"({"ok":true,"result":{"status":"committed","operation_id":"op-1","generation_id":1}})");
  // Reads back the request text that reached the core, which proves that the binding passes the
  // session id on.
  EXPECT_EQ(json::parse(c.hooks().lastRequest(abi::kSwitch))["connection_session_id"], "session-7");
  EXPECT_EQ(c.record()["active_outbound"], outbound("b.lan"));
  const json committed = c.ok(abi::kRecovery);
  EXPECT_EQ(committed["status"], "committed");
  EXPECT_EQ(committed["required_action"], "replay");
  // An arm that arrives after the commit does not start the operation over. It reports
  // already_committed, and the next new operation still gets generation 2.
  EXPECT_EQ(c.ok(abi::kArm, armRequest("op-1", fp))["status"], "already_committed");

  EXPECT_EQ(c.ok(abi::kAck, ackRequest("op-1", 1, fp, "applied")).dump(),
            R"({"status":"acknowledged","operation_id":"op-1","generation_id":1})");
  EXPECT_EQ(c.ok(abi::kRecovery)["status"], "clean");
  // The acknowledgement closes the operation but keeps its outbound as the active one.
  EXPECT_EQ(c.record()["active_outbound"], outbound("b.lan"));
  // Generations only grow, also across operations.
  EXPECT_EQ(c.ok(abi::kArm, armRequest("op-2", fp))["generation_id"], 2);

  // Under another scope the same outbound has another fingerprint.
  EXPECT_NE(c.configureFor(outbound("b.lan"), kOtherScope), fp);
}

TEST(ScriptedCoreEgress, SwitchAnswersFollowTheScriptOfTheirOutbound) {
  // ok and errorText vary independently of the commit. A switch may succeed and still carry an
  // error text (committed_but_not_persisted), or answer ok without taking effect (superseded), so
  // callers have to look at the status and not at ok alone.
  struct Case {
    std::string status;
    bool ok;
    bool errorText;
    std::string phaseAfter;
    std::string settledBy;  // the acknowledgement that then makes the core clean
  };
  const std::vector<Case> cases = {
      {"committed", true, false, "committed", "applied"},
      {"committed_but_not_persisted", true, true, "committed", "applied"},
      {"failed", false, true, "prepared", "discarded"},
      {"superseded", true, false, "prepared", "discarded"},
      {"data_plane_unavailable", false, true, "prepared", "discarded"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    test::TempDir data;
    ScriptedCore c(data.path());
    // The catch-all comes first on purpose. Laid after the b.lan script it would be the latest
    // match, and every row would answer "failed".
    c.hooks().script("*", "", "failed");
    c.hooks().script("b.lan", "", row.status);  // the latest script that matches wins
    const std::string fp = c.configureFor(outbound("b.lan"));
    const int64_t generation = c.ok(abi::kArm, armRequest("op-b", fp))["generation_id"];
    // Uses call() because three rows are not plain successes with a committed result, and the
    // failed ones carry a "result" that refused() would reject.
    const json answer = c.call(abi::kSwitch, switchRequest("op-b", outbound("b.lan"))).value();
    EXPECT_EQ(answer["ok"], row.ok);
    // An error that is absent, null or an empty string counts as no error text.
    EXPECT_EQ(answer.contains("error") && answer["error"].is_string() && !answer["error"].get<std::string>().empty(),
              row.errorText);
    EXPECT_EQ(answer["result"].dump(), json({{"status", row.status}, {"operation_id", "op-b"}, {"generation_id", generation}}).dump());
    EXPECT_EQ(c.ok(abi::kRecovery)["status"], row.phaseAfter);
    // Each row starts on an empty folder, so without a commit there is no earlier outbound to fall
    // back on and the field is null.
    EXPECT_EQ(c.record()["active_outbound"], row.phaseAfter == "committed" ? outbound("b.lan") : json());
    // Settling is required before op-a below: arming another operation while one is pending is
    // refused with recovery_required.
    c.ok(abi::kAck, ackRequest("op-b", generation, fp, row.settledBy));
    EXPECT_EQ(c.ok(abi::kRecovery)["status"], "clean");

    // An outbound without a script of its own gets the one for every outbound.
    const std::string other = c.ok(abi::kIdentity, outbound("a.lan"))["config_fingerprint"];
    c.ok(abi::kArm, armRequest("op-a", other));
    EXPECT_EQ(c.call(abi::kSwitch, switchRequest("op-a", outbound("a.lan"))).value()["result"]["status"], "failed");
  }
}

TEST(ScriptedCoreEgress, ScriptedArmAnswersAndGenerations) {
  struct Case {
    // The scripted answer to arm. An empty string leaves the core's normal answer in place.
    std::string arm;
    // Added to the generation in the switch answer and nowhere else, which imitates an answer that
    // disagrees with the core's record.
    int64_t skew;
    std::string armStatus;     // or the refusal's code
    std::string phaseAfterArm;
  };
  const std::vector<Case> cases = {
      {"already_armed", 0, "already_armed", "prepared"},
      {"already_committed", 0, "already_committed", "committed"},
      {"recovery_required", 0, "recovery_required", "clean"},
      {"", 3, "armed", "prepared"},  // the switch answer names a generation three ahead
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.arm + "/" + std::to_string(row.skew));
    test::TempDir data;
    ScriptedCore c(data.path());
    // The empty third argument scripts no switch status, so the switch commits normally. The
    // "applied" acknowledgement below depends on that.
    c.hooks().script("c.lan", row.arm, "", row.skew);
    const std::string fp = c.configureFor(outbound("c.lan"));
    // This outcome arrives as an error envelope and not as a status inside a result, so it needs
    // the other helper. The record stays clean, and the row skips both branches below.
    if (row.arm == "recovery_required") {
      EXPECT_EQ(c.refused(abi::kArm, armRequest("op-c", fp)), row.armStatus);
    } else {
      EXPECT_EQ(c.ok(abi::kArm, armRequest("op-c", fp))["status"], row.armStatus);
    }
    EXPECT_EQ(c.ok(abi::kRecovery)["status"], row.phaseAfterArm);
    // Here the arm alone has brought the record to committed, with c.lan active, so the operation
    // is acknowledged as applied without a switch.
    if (row.phaseAfterArm == "committed") {
      EXPECT_EQ(c.record()["active_outbound"], outbound("c.lan"));
      c.ok(abi::kAck, ackRequest("op-c", 1, fp, "applied"));
    }
    if (row.phaseAfterArm == "prepared") {
      const json result = c.call(abi::kSwitch, switchRequest("op-c", outbound("c.lan"))).value()["result"];
      // With a skew of 3 the answer names generation 1 + 3 = 4; in the already_armed row the skew
      // is 0 and it names 1.
      EXPECT_EQ(result["generation_id"], 1 + row.skew);
      EXPECT_EQ(c.ok(abi::kRecovery)["generation_id"], 1);  // the core's own generation stays
      // Acknowledges with generation 1 from the record, not with the 4 from the answer, because an
      // acknowledgement of another generation is refused.
      c.ok(abi::kAck, ackRequest("op-c", 1, fp, "applied"));
    }
    EXPECT_EQ(c.ok(abi::kRecovery)["status"], "clean");
  }
}

// Each row sends one request that must be refused with a given code and must leave the record as
// it was. The second half repeats the idea on a core that has not been configured.
TEST(ScriptedCoreEgress, RefusesWhatDoesNotFitItsRecord) {
  // Each row starts from a configured core holding op-1 armed for outbound b (generation 1).
  struct Case {
    const char* name;
    // Both callbacks take b's fingerprint first and a's second. The types are the same, so
    // swapping them compiles and quietly tests something else.
    std::function<void(ScriptedCore&, const std::string& fpB, const std::string& fpA)> before;
    const char* entryPoint;
    // A function and not a ready request, because the fingerprints exist only after the row's own
    // core has been configured.
    std::function<json(const std::string& fpB, const std::string& fpA)> request;
    std::string code;
  };
  auto nothing = [](ScriptedCore&, const std::string&, const std::string&) {};
  auto commit = [](ScriptedCore& c, const std::string&, const std::string&) {
    c.ok(abi::kSwitch, switchRequest("op-1", outbound("b.lan")));
  };
  // Each request departs from an acceptable one in a single point, so the expected code identifies
  // the check that refused it. Keep to that when adding a row, or the result will depend on the
  // order of the core's checks.
  const std::vector<Case> cases = {
      {"unknown contract", nothing, abi::kConfigure,
       [](auto&, auto&) {
         json r = configureRequest();
         r["contract"] = "host_replay@2";
         return r;
       },
       "invalid_request"},
      {"another protocol scope", nothing, abi::kConfigure,
       [](auto&, auto&) {
         json r = configureRequest();
         r["protocol_scope"] = "singbox_outbound@1";
         return r;
       },
       "unsupported_protocol_scope"},
      {"an extra key", nothing, abi::kArm,
       [](auto& fpB, auto&) {
         // Without the extra key this would be a repeat of the pending arm and answer
         // already_armed, so the refusal is due to the key alone.
         json r = armRequest("op-1", fpB);
         r["extra"] = 1;
         return r;
       },
       "invalid_request"},
      {"another scope", nothing, abi::kArm, [](auto& fpB, auto&) { return armRequest("op-1", fpB, kOtherScope); },
       "scope_mismatch"},
      {"another operation while one is pending", nothing, abi::kArm,
       [](auto&, auto& fpA) { return armRequest("op-2", fpA); }, "recovery_required"},
      {"the same operation for another outbound", nothing, abi::kArm,
       [](auto&, auto& fpA) { return armRequest("op-1", fpA); }, "fingerprint_mismatch"},
      {"a switch of an operation never armed", nothing, abi::kSwitch,
       [](auto&, auto&) { return switchRequest("op-9", outbound("b.lan")); }, "not_armed"},
      {"a switch to another outbound than armed", nothing, abi::kSwitch,
       [](auto&, auto&) { return switchRequest("op-1", outbound("a.lan")); }, "fingerprint_mismatch"},
      {"an ack of another generation", nothing, abi::kAck,
       [](auto& fpB, auto&) { return ackRequest("op-1", 2, fpB, "discarded"); }, "generation_mismatch"},
      {"an ack of another fingerprint", nothing, abi::kAck,
       [](auto&, auto& fpA) { return ackRequest("op-1", 1, fpA, "discarded"); }, "fingerprint_mismatch"},
      {"applied before the switch committed", nothing, abi::kAck,
       [](auto& fpB, auto&) { return ackRequest("op-1", 1, fpB, "applied"); }, "invalid_lifecycle"},
      {"discarded after the switch committed", commit, abi::kAck,
       [](auto& fpB, auto&) { return ackRequest("op-1", 1, fpB, "discarded"); }, "invalid_lifecycle"},
      {"an unknown disposition", nothing, abi::kAck,
       [](auto& fpB, auto&) { return ackRequest("op-1", 1, fpB, "kept"); }, "invalid_request"},
      {"an ack under another scope", nothing, abi::kAck,
       [](auto& fpB, auto&) { return ackRequest("op-1", 1, fpB, "discarded", kOtherScope); }, "scope_mismatch"},
      {"a switch after a configure under another scope", [](ScriptedCore& c, auto&, auto&) { c.ok(abi::kConfigure, configureRequest(kOtherScope)); },
       abi::kSwitch, [](auto&, auto&) { return switchRequest("op-1", outbound("b.lan")); }, "scope_mismatch"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir data;
    ScriptedCore c(data.path());
    const std::string fpA = c.configureFor(outbound("a.lan"));
    const std::string fpB = c.ok(abi::kIdentity, outbound("b.lan"))["config_fingerprint"];
    c.ok(abi::kArm, armRequest("op-1", fpB));
    row.before(c, fpB, fpA);
    // Taken after row.before, so a commit made there is part of the baseline and only the refused
    // request is measured.
    const json before = c.record();
    EXPECT_EQ(c.refused(row.entryPoint, row.request(fpB, fpA)), row.code);
    EXPECT_EQ(c.record(), before);
  }

  // Not configured in this process: every entry point but configure refuses.
  test::TempDir data;
  ScriptedCore fresh(data.path());
  // Well-formed but made up, since an unconfigured core gives out no fingerprint. The lifecycle
  // error must therefore come before any comparison with the record.
  const std::string fp = "hmac-sha256:" + std::string(64, 'c');
  EXPECT_EQ(fresh.refused(abi::kIdentity, outbound("b.lan")), "invalid_lifecycle");
  EXPECT_EQ(fresh.refused(abi::kArm, armRequest("op-1", fp)), "invalid_lifecycle");
  EXPECT_EQ(fresh.refused(abi::kSwitch, switchRequest("op-1", outbound("b.lan"))), "invalid_lifecycle");
  EXPECT_EQ(fresh.refused(abi::kAck, ackRequest("op-1", 1, fp, "discarded")), "invalid_lifecycle");
  EXPECT_EQ(fresh.refused(abi::kRecovery), "invalid_lifecycle");
}

// A raw answer replaces the reply of an entry point and keeps its usual work from running. The
// test uses this to show how the binding treats an error, a null and a text that is not JSON.
TEST(ScriptedCoreEgress, RawAnswersLeaveTheRecordAlone) {
  test::TempDir data;
  ScriptedCore c(data.path());
  const std::string fp = c.configureFor(outbound("b.lan"));
  c.hooks().answer(abi::kArm, R"({"ok":false,"error_code":"persistence_failed","error":"disk"})");
  EXPECT_EQ(c.refused(abi::kArm, armRequest("op-1", fp)), "persistence_failed");
  c.hooks().answer(abi::kRecovery, std::nullopt);
  // A null from the core becomes an empty optional, which is distinct from an answer holding JSON
  // null.
  EXPECT_EQ(c.call(abi::kRecovery, std::nullopt), std::nullopt);
  c.hooks().answer(abi::kIdentity, "not json");
  EXPECT_THROW(c.call(abi::kIdentity, outbound("b.lan")), nlohmann::json::parse_error);
  EXPECT_EQ(c.record()["phase"], "clean");
  // A call that gets a raw answer is still counted.
  EXPECT_EQ(c.hooks().calls(abi::kArm), 1);

  c.hooks().clearAnswer(abi::kArm);
  c.hooks().clearAnswer(abi::kRecovery);
  // "armed" and not "already_armed" confirms that the earlier call left nothing behind. The raw
  // answer for identity may stay, as fp was obtained before it was set.
  EXPECT_EQ(c.ok(abi::kArm, armRequest("op-1", fp))["status"], "armed");
  EXPECT_EQ(c.ok(abi::kRecovery)["status"], "prepared");
}

TEST(ScriptedCoreEgress, TheRecordOutlivesTheLibrary) {
  test::TempDir data;
  ScriptedCore first(data.path());
  const std::string fp = first.configureFor(outbound("b.lan"));
  first.ok(abi::kArm, armRequest("op-1", fp));
  first.ok(abi::kSwitch, switchRequest("op-1", outbound("b.lan")));

  // A second copy of the library is a core started afresh on the same folder.
  ScriptedCore second(data.path());
  // The pending operation is on disk, yet the core does not reveal it until it has been configured
  // in this load.
  EXPECT_EQ(second.refused(abi::kRecovery), "invalid_lifecycle");
  const json configured = second.ok(abi::kConfigure, configureRequest());
  // An unsettled operation blocks new switches: the same configure on a clean folder answers
  // switch_ready true and recovery_required false.
  EXPECT_EQ(configured["switch_ready"], false);
  EXPECT_EQ(configured["recovery_required"], true);
  const json status = second.ok(abi::kRecovery);
  EXPECT_EQ(status["status"], "committed");
  EXPECT_EQ(status["operation_id"], "op-1");
  EXPECT_EQ(status["generation_id"], 1);
  EXPECT_EQ(status["config_fingerprint"], fp);
  // A second load yields the same fingerprint for the same scope and outbound, so a client can
  // match one it stored before a restart.
  EXPECT_EQ(second.ok(abi::kIdentity, outbound("b.lan"))["config_fingerprint"], fp);
  second.ok(abi::kAck, ackRequest("op-1", 1, fp, "applied"));
  // The first core, still loaded, sees the acknowledgement made through the second, so settling in
  // one is visible to the other.
  EXPECT_EQ(first.ok(abi::kRecovery)["status"], "clean");

  // A commit the core could not persist is this process's alone: the next one finds it prepared.
  first.hooks().script("*", "", "committed_but_not_persisted");
  first.ok(abi::kArm, armRequest("op-2", fp));
  // ok() accepts this because committed_but_not_persisted is answered with ok true, plus an error
  // text.
  first.ok(abi::kSwitch, switchRequest("op-2", outbound("b.lan")));
  EXPECT_EQ(first.ok(abi::kRecovery)["status"], "committed");
  ScriptedCore third(data.path());
  third.ok(abi::kConfigure, configureRequest());
  const json afterRestart = third.ok(abi::kRecovery);
  EXPECT_EQ(afterRestart["status"], "prepared");
  EXPECT_EQ(afterRestart["generation_id"], 2);
  // The first core regards op-2 as committed, but the third sees it prepared with generation 2, so
  // "discarded" is the disposition that fits here.
  third.ok(abi::kAck, ackRequest("op-2", 2, fp, "discarded"));
  EXPECT_EQ(third.record()["active_outbound"], outbound("b.lan"));  // op-1's, still
}

// Runs an operation in a child process that is killed at a chosen point, then opens the same data
// folder with a new core. Stopped after arm, the operation comes back as prepared and is
// discarded; stopped after the commit, it comes back as committed and is replayed.
TEST(ScriptedCoreEgress, AKilledProcessLeavesItsOperationToTheNextCore) {
  struct Case {
    std::string stop;
    std::string phase;
    std::string action;
    std::string disposition;
  };
  for (const Case& row : std::vector<Case>{{"armed", "prepared", "discard", "discarded"},
                                           {"committed", "committed", "replay", "applied"}}) {
    SCOPED_TRACE(row.stop);
    test::TempDir data;
    // The child's library copy and output live apart from the data folder, so the data folder is
    // all that the child and the next core share.
    test::TempDir childDir;
    const fs::path output = childDir.file("out.txt");
    const test::ChildRun run =
        test::runChild({KQ_EGRESS_CHILD, withScriptedCore(childDir.path() / "exe").string(), data.path().string(), kScope,
                        outbound("b.lan").dump(), "plomtar-" + row.stop, row.stop},
                       output);
    // The child must have been killed, not have exited by itself, or an orderly shutdown could
    // have tidied the record. ASSERT, because the output is parsed next.
    ASSERT_TRUE(run.killed()) << run.out;
    const json child = json::parse(run.out);

    ScriptedCore next(data.path());
    next.ok(abi::kConfigure, configureRequest());
    const json status = next.ok(abi::kRecovery);
    // The generation and fingerprint are taken from what the child printed before it died, so the
    // record has to agree with what the child was told.
    EXPECT_EQ(status.dump(), json({{"status", row.phase},
                                   {"scope_id", kScope},
                                   {"operation_id", "plomtar-" + row.stop},
                                   {"generation_id", child["generation"]},
                                   {"config_fingerprint", child["fingerprint"]},
                                   {"protocol_scope", "xray_outbound@1"},
                                   {"required_action", row.action}})
                                 .dump());
    EXPECT_EQ(next.record()["active_outbound"], row.phase == "committed" ? outbound("b.lan") : json());
    next.ok(abi::kAck, ackRequest("plomtar-" + row.stop, child["generation"], child["fingerprint"], row.disposition));
    EXPECT_EQ(next.ok(abi::kRecovery)["status"], "clean");
    // No temporary file may remain beside the record once the operation is settled.
    EXPECT_FALSE(fs::exists(data.file("dravi-transactional-egress-v1.json.tmp")));
  }
}

}  // namespace
}  // namespace kq
