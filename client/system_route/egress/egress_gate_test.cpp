/*
 * Starts from inputs the gate accepts and spoils them case by case to pin each reason code.
 * passing supplies the accepted inputs, with a capability document built by supportedEntry and
 * documentWith, and a GateCase changes what its row is about. Further tests check that an early
 * refusal leaves later functions uncalled, what reaches the app log and the debug console, and
 * which shapes of the capability entry count as supported. The last test takes the ABI answer from
 * a core variant and not from a lambda.
 */
#include "client/system_route/egress/egress_gate.h"

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Each inner list is a pair starting with a string, so nlohmann builds an object here and not an
// array.
Json supportedEntry() {
  return {{"schema_version", 1},
          {"preserves_existing_flows", true},
          {"preflight", true},
          {"ordered_endpoint_generation", true},
          {"durable_reconciliation", true}};
}

// The key named other stands for unrelated capabilities, which must not disturb the gate. A
// nullptr or true passed as entry becomes the entry's whole value.
Json documentWith(Json entry) { return {{"other", true}, {kTransactionalEgressCapability, std::move(entry)}}; }

// Every condition holds: a running system-proxy session of a capable core.
EgressGateInputs passing() {
  // Default inputs are refused, so the fields that matter outside TUN mode are set below. The two
  // TUN flags stay false, since the gate looks at them only when the running mode is tun.
  EgressGateInputs in;
  in.engineRunning = true;
  in.hasTransactionalAbi = [] { return true; };
  in.startupRecoveryComplete = true;
  in.runningTunnelMode = TunnelMode::systemProxy;
  in.storedTunnelMode = TunnelMode::systemProxy;
  // Not the default global, so the row that requests global makes a real mismatch.
  in.runningRouteMode = RouteMode::rule;
  in.requestedRouteMode = RouteMode::rule;
  in.subscriptionsLoaded = true;
  in.chainExitIsHostOwned = false;
  in.refreshCapabilities = [] { return std::optional<Json>(documentWith(supportedEntry())); };
  in.hasCurrentNode = true;
  in.nodePairHasProvenPreflight = [] { return true; };
  return in;
}

// One row of the table: change is applied to a fresh copy of the passing inputs, and reason is
// what the gate must then answer.
struct GateCase {
  const char* reason;  // "" when accepted
  std::function<void(EgressGateInputs&)> change;
};

TEST(EgressGate, EveryReasonInItsOrder) {
  const std::vector<GateCase> cases = {
      {"", [](EgressGateInputs&) {}},
      // The engine check comes first: with the engine stopped nothing else matters.
      {"engine_not_running", [](EgressGateInputs& in) { in = EgressGateInputs{}; }},
      {"engine_not_running", [](EgressGateInputs& in) { in.engineRunning = false; }},
      {"ffi_replay_abi_unavailable", [](EgressGateInputs& in) { in.hasTransactionalAbi = [] { return false; }; }},
      {"ffi_replay_abi_unavailable", [](EgressGateInputs& in) { in.hasTransactionalAbi = {}; }},
      {"startup_recovery_incomplete", [](EgressGateInputs& in) { in.startupRecoveryComplete = false; }},
      {"native_tun_host_state_unavailable",
       [](EgressGateInputs& in) {
         in.runningTunnelMode = in.storedTunnelMode = TunnelMode::tun;
         // One TUN flag alone is not enough: this row sets only nativeTunActive, the next only
         // nativeTunHostStatePresent.
         in.nativeTunActive = true;
       }},
      {"native_tun_host_state_unavailable",
       [](EgressGateInputs& in) {
         in.runningTunnelMode = in.storedTunnelMode = TunnelMode::tun;
         in.nativeTunHostStatePresent = true;
       }},
      {"",
       [](EgressGateInputs& in) {
         // The stored mode has to follow the running one here; otherwise the host state would pass
         // and the next check would refuse with tunnel_mode_changed.
         in.runningTunnelMode = in.storedTunnelMode = TunnelMode::tun;
         in.nativeTunActive = in.nativeTunHostStatePresent = true;
       }},
      {"tunnel_mode_changed", [](EgressGateInputs& in) { in.storedTunnelMode = TunnelMode::tun; }},
      {"tunnel_mode_changed", [](EgressGateInputs& in) { in.storedTunnelMode = TunnelMode::proxyOnly; }},
      {"route_mode_changed", [](EgressGateInputs& in) { in.requestedRouteMode = RouteMode::global; }},
      {"subscription_state_uninitialized", [](EgressGateInputs& in) { in.subscriptionsLoaded = false; }},
      {"chain_exit_is_host_owned", [](EgressGateInputs& in) { in.chainExitIsHostOwned = true; }},
      {"capability_query_failed",
       [](EgressGateInputs& in) {
         // The return type is spelled out because a body that only throws would be deduced as
         // void, which doesn't fit the function's type.
         in.refreshCapabilities = []() -> std::optional<Json> { throw StateError("core went away"); };
       }},
      {"capability_query_unavailable", [](EgressGateInputs& in) { in.refreshCapabilities = [] { return std::optional<Json>(); }; }},
      {"runtime_capability_not_ready",
       [](EgressGateInputs& in) { in.refreshCapabilities = [] { return std::optional<Json>(Json{{"other", true}}); }; }},
      {"runtime_capability_not_ready",
       [](EgressGateInputs& in) { in.refreshCapabilities = [] { return std::optional<Json>(documentWith(nullptr)); }; }},
      {"runtime_capability_malformed",
       [](EgressGateInputs& in) { in.refreshCapabilities = [] { return std::optional<Json>(documentWith(true)); }; }},
      {"current_node_missing", [](EgressGateInputs& in) { in.hasCurrentNode = false; }},
      {"node_pair_has_no_proven_preflight",
       [](EgressGateInputs& in) { in.nodePairHasProvenPreflight = [] { return false; }; }},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.reason);
    EgressGateInputs in = passing();
    c.change(in);
    std::vector<std::string> console;
    // The second function swallows the app-log line of the row whose refresh throws; left unset,
    // that line would go to the default appLog.
    const bool accepted = evaluateEgressGate(in, {[&](const std::string& line) { console.push_back(line); },
                                                  [](const std::string&) {}});
    EXPECT_EQ(accepted, std::string(c.reason).empty());
    // Comparing the whole vector also pins the count: one console line per question, whether
    // accepted or refused.
    EXPECT_EQ(console, (std::vector<std::string>{std::string(c.reason).empty()
                                                     ? "[MirdCore] Transactional egress enqueue accepted"
                                                     : "[MirdCore] Transactional egress enqueue rejected: " +
                                                           std::string(c.reason)}));
  }
}

TEST(EgressGate, AFirstRefusalLeavesTheLaterInputsUnread) {
  EgressGateInputs in = passing();
  // This is the last condition before the capability refresh, so a refusal here shows that the
  // refresh waits for those ahead of it.
  in.chainExitIsHostOwned = true;
  bool refreshed = false;
  bool preflightAsked = false;
  // An answer of none would refuse with capability_query_unavailable, so the reason expected below
  // also shows which check came first.
  in.refreshCapabilities = [&] {
    refreshed = true;
    return std::optional<Json>();
  };
  in.nodePairHasProvenPreflight = [&] {
    preflightAsked = true;
    return true;
  };
  EXPECT_EQ(egressGateRefusal(in), "chain_exit_is_host_owned");
  EXPECT_FALSE(refreshed) << "the native capability call ran for a request already refused";
  EXPECT_FALSE(preflightAsked);

  bool abiAsked = false;
  EgressGateInputs stopped = passing();
  stopped.engineRunning = false;
  // The assignment is also the returned value: the function notes that it was asked and answers
  // true.
  stopped.hasTransactionalAbi = [&] { return abiAsked = true; };
  EXPECT_EQ(egressGateRefusal(stopped), "engine_not_running");
  EXPECT_FALSE(abiAsked);
}

TEST(EgressGate, AFailedCapabilityRefreshIsLoggedWithItsError) {
  EgressGateInputs in = passing();
  in.refreshCapabilities = []() -> std::optional<Json> { throw StateError("core went away"); };
  std::vector<std::string> logged;
  // The console function is left empty without effect, since egressGateRefusal writes only to the
  // app log; the console line comes from evaluateEgressGate.
  EXPECT_EQ(egressGateRefusal(in, {{}, [&](const std::string& line) { logged.push_back(line); }}), "capability_query_failed");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[MirdCore] Transactional egress capability refresh failed: StateError: core went away; using full "
                        "reconnect"}));
}

TEST(EgressGate, TheDefaultConsoleIsTheDebugConsole) {
  // Has to exist before the gate runs: no log functions are passed below, so the line goes out
  // through qDebug and is collected here.
  test::DebugConsole console;
  EgressGateInputs in = passing();
  in.subscriptionsLoaded = false;
  EXPECT_FALSE(evaluateEgressGate(in));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "[MirdCore] Transactional egress enqueue rejected: subscription_state_uninitialized"}));
}

TEST(EgressGate, TheCapabilityEntry) {
  // Replaces a key that exists and adds one that doesn't: setting preflight keeps five keys and
  // reaches the flag check, while adding extra makes six and fails on the size.
  auto with = [](const char* key, Json value) {
    Json entry = supportedEntry();
    entry[key] = std::move(value);
    return entry;
  };
  // Leaves four keys, so the entry is refused by its size before the flags are looked at.
  auto without = [](const char* key) {
    Json entry = supportedEntry();
    entry.erase(key);
    return entry;
  };
  const char* malformed = "runtime_capability_malformed";
  // The refreshed document and the gate's answer ("" accepted); only the first row is supported.
  const std::vector<std::pair<std::optional<Json>, std::string>> cases = {
      {documentWith(supportedEntry()), ""},
      {std::nullopt, "capability_query_unavailable"},
      {Json::object(), "runtime_capability_not_ready"},
      {documentWith(nullptr), "runtime_capability_not_ready"},
      {Json::array(), malformed},
      {documentWith("yes"), malformed},
      {documentWith(with("extra", true)), malformed},
      {documentWith(without("durable_reconciliation")), malformed},
      {documentWith(with("schema_version", 2)), malformed},
      {documentWith(with("schema_version", 1.0)), malformed},
      {documentWith(with("schema_version", "1")), malformed},
      {documentWith(with("preflight", false)), malformed},
      {documentWith(with("preserves_existing_flows", 1)), malformed},
      {documentWith(with("ordered_endpoint_generation", "true")), malformed},
  };
  for (const auto& [document, refusal] : cases) {
    SCOPED_TRACE(document ? document->dump() : "none");
    // This function answers only yes or no, so a missing document, a missing entry and a malformed
    // one look alike to it; the gate's reason checked below tells them apart.
    EXPECT_EQ(supportsTransactionalEgressSwitch(document), refusal.empty());
    EgressGateInputs in = passing();
    // The lambda gets its own copy of the document, so it doesn't depend on the structured binding
    // of the loop.
    in.refreshCapabilities = [document = document] { return document; };
    EXPECT_EQ(egressGateRefusal(in).value_or(""), refusal);
  }
}

TEST(EgressGate, TheTransactionalAbiOfTheLoadedCore) {
  // "all" exports the build-capability function (answering 1) and all six entry points; the
  // "required" core and the stand-in core of this build are legacy cores; without a library
  // nothing is loaded.
  for (auto [variant, abi] : {std::pair{"all", true}, {"required", false}, {"", false}, {"none", false}}) {
    SCOPED_TRACE(variant);
    test::CoreVariant core(variant);
    // The result is not asserted, as one of the variants has no library to load.
    test::waitFor(core.core().initialize());
    EXPECT_EQ(core.core().hasTransactionalEgressAbi(), abi);
    EgressGateInputs in = passing();
    in.hasTransactionalAbi = [&core] { return core.core().hasTransactionalEgressAbi(); };
    // The other inputs all pass, so the ABI answer alone decides between acceptance and refusal.
    EXPECT_EQ(egressGateRefusal(in).value_or(""), abi ? "" : "ffi_replay_abi_unavailable");
  }
}

}  // namespace
}  // namespace kq
