// The core operations of ZuvavOroz: one thin wrapper per entry point, each inside the call frame.
// Missing optional entry points give the synthetic answers the callers expect, without a call.
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <set>

#include "client/core/core_caps.h"
#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

std::string operationBoolText(bool value) { return value ? "true" : "false"; }
constexpr const char* kWorkerMark = " [worker]";

// The bytes of a request text for the core, overwritten with zeros when it goes out of scope, also
// when the call throws. The text they were taken from is wiped at once: it holds the same secret.
class WipedBuffer {
 public:
  // The copy in the initializer list runs before the body, so the bytes are already held when the
  // caller's string is zeroed. That string keeps its length and afterwards holds only NUL bytes,
  // so it must not be used as a request again. OPENSSL_cleanse is used because a plain memset on
  // memory that is about to die may be optimised away.
  explicit WipedBuffer(std::string& text) : bytes_(text.begin(), text.end()) { OPENSSL_cleanse(text.data(), text.size()); }
  ~WipedBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Each copy would be another place holding the secret. Deleting the copy operations also keeps
  // the compiler from supplying moves, so a buffer stays in the scope that made it.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  // The bytes carry no terminating NUL, so a callee must be given size() together with this
  // pointer.
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

int64_t ZuvavOroz::setup(const std::string& dataDir) {
  ensureInitialized();
  // The slot is called without a null test, unlike the optional entry points below. It relies on
  // ensureInitialized() throwing StateError when no core is loaded, and on a loaded core having
  // this symbol bound.
  int32_t code = slot<int32_t (*)(const char*)>("dravi_setup")(dataDir.c_str());
  log("[ZuvavOroz] init(datDir=" + dataDir + ") -> " + std::to_string(code));
  return code;
}

int64_t ZuvavOroz::setCrashDir(const std::string& dir) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_set_crash_dir");
  // A missing entry point answers -1 here and in setUdpFailLoud, while the other integer wrappers
  // with a synthetic code use -2. The tests pin both values. The core can return -1 as well, so
  // the log line is what tells a skipped call from a refused one.
  if (!fn) {
    log("[ZuvavOroz] setCrashDir skipped — core lacks dravi_set_crash_dir");
    return -1;
  }
  int32_t code = fn(dir.c_str());
  log("[ZuvavOroz] setCrashDir(" + dir + ") -> " + std::to_string(code));
  return code;
}

// The text is taken by value because a coroutine outlives the caller's full expression once it
// suspends, and a reference could dangle by then. A StateError raised by the checks below reaches
// the caller when the task is awaited.
QCoro::Task<int64_t> ZuvavOroz::start(std::string configJson) {
  ensureInitialized();
  if (!libraryPath_) throw StateError("start called before initialize() — _libraryPath is null");
  // The call may block inside the core, so it runs on a worker while the UI event loop goes on.
  // When it fails, the error text read on that worker is handed out by the next lastError(), which
  // then forgets it.
  NativeCallResult result = co_await workerCall("dravi_begin", std::move(configJson));
  log("[ZuvavOroz] start() -> " + std::to_string(result.code) + kWorkerMark);
  co_return result.code;
}

QCoro::Task<int64_t> ZuvavOroz::stop() {
  ensureInitialized();
  if (!libraryPath_) throw StateError("stop called before initialize() — _libraryPath is null");
  NativeCallResult result = co_await workerCall("dravi_end", std::nullopt);
  log("[ZuvavOroz] stop() -> " + std::to_string(result.code) + kWorkerMark);
  co_return result.code;
}

QCoro::Task<int64_t> ZuvavOroz::reloadRouting(std::string routingJson) {
  ensureInitialized();
  // There is no synthetic code for this operation: a core without the symbol raises StateError.
  // Callers have to ask hasSlot("dravi_reload_routing") first if they want to avoid the exception.
  if (!hasSlot("dravi_reload_routing")) {
    throw StateError("reloadRouting called on a core without dravi_reload_routing support");
  }
  if (!libraryPath_) throw StateError("reloadRouting called before initialize() - _libraryPath is null");
  NativeCallResult result = co_await workerCall("dravi_reload_routing", std::move(routingJson));
  log("[ZuvavOroz] reloadRouting() -> " + std::to_string(result.code) + kWorkerMark);
  co_return result.code;
}

bool ZuvavOroz::isNativeRunning() {
  ensureInitialized();
  // Only the exact value 1 counts as running. Any other state, a negative error code included,
  // reads as not running.
  return slot<int32_t (*)()>("dravi_state")() == 1;
}

std::optional<int64_t> ZuvavOroz::lifecycleState() {
  ensureInitialized();
  auto fn = slot<int32_t (*)()>("dravi_lifecycle_state");
  // The empty optional keeps "this core cannot tell" apart from every number the core can return,
  // so no state value has to be reserved for it.
  if (!fn) return std::nullopt;
  return fn();
}

std::optional<json> ZuvavOroz::queryRuntimeStatus() {
  ensureInitialized();
  auto fn = slot<char* (*)()>("dravi_runtime_status");
  if (!fn) return std::nullopt;
  // parseJsonResult takes over the core's string and frees it, so the pointer must not be kept or
  // used again. Text that is not JSON, or JSON that is an array, also ends as nullopt, which
  // callers therefore cannot tell from a missing entry point.
  return parseJsonResult(fn(), "queryRuntimeStatus");
}

std::optional<json> ZuvavOroz::queryCapabilities() {
  ensureInitialized();
  auto fn = slot<char* (*)()>("dravi_capabilities");
  // The two symbols count as a pair: a core that exports dravi_capabilities without
  // dravi_runtime_status is treated as having no capabilities to report.
  if (!fn || !hasSlot("dravi_runtime_status")) return std::nullopt;
  return parseJsonResult(fn(), "queryCapabilities");
}

std::string ZuvavOroz::coreVersion() {
  ensureInitialized();
  // A null from the core becomes "unknown". Text that is not valid UTF-8 raises FormatException
  // instead, after the core's string has been given back.
  return takeText(slot<char* (*)()>("dravi_ver")()).value_or("unknown");
}

int64_t ZuvavOroz::totalUploadedBytes() {
  ensureInitialized();
  return slot<int64_t (*)()>("dravi_qu")();
}

int64_t ZuvavOroz::totalDownloadedBytes() {
  ensureInitialized();
  return slot<int64_t (*)()>("dravi_qd")();
}

int64_t ZuvavOroz::setCoreFileLogEnabled(bool enabled) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(int32_t)>("dravi_set_file_log_enabled");
  if (!fn) {
    log("[ZuvavOroz] Optional core file log FFI not available");
    return -2;
  }
  int32_t code = fn(enabled ? 1 : 0);
  log("[ZuvavOroz] setCoreFileLogEnabled(" + operationBoolText(enabled) + ") -> " + std::to_string(code));
  return code;
}

int64_t ZuvavOroz::setUdpFailLoud(bool enabled) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(int32_t)>("dravi_set_udp_fail_loud");
  if (!fn) {
    log("[ZuvavOroz] setUdpFailLoud skipped — pre-v2.14.0 core");
    return -1;
  }
  int32_t code = fn(enabled ? 1 : 0);
  log("[ZuvavOroz] setUdpFailLoud(" + operationBoolText(enabled) + ") -> " + std::to_string(code));
  return code;
}

int64_t ZuvavOroz::hubrinStart() {
  ensureInitialized();
  auto fn = slot<int32_t (*)(uint16_t)>("dravi_hubrin_start");
  if (!fn) return -2;
  // Port 0 leaves the choice of a free port to the system, and the return value carries the
  // result: 41234 means bound on that port, a negative number is an error. The wider int32_t
  // leaves room for both, which the uint16_t of the argument would not.
  int32_t code = fn(0);
  if (code >= 0) {
    log("[ZuvavOroz] hubrinStart(port=0) -> bound on 127.0.0.1:" + std::to_string(code));
  } else {
    log("[ZuvavOroz] hubrinStart(port=0) -> " + std::to_string(code) + " (error: " + lastError().value_or("(none)") + ")");
  }
  return code;
}

int64_t ZuvavOroz::hubrinListeningPort() {
  ensureInitialized();
  auto fn = slot<int32_t (*)()>("dravi_hubrin_listening_port");
  // -2 means that the core has no such entry point. It differs from the core's own -1, which the
  // load self-test takes as "not running".
  return fn ? fn() : -2;
}

int64_t ZuvavOroz::hubrinStop() {
  ensureInitialized();
  auto fn = slot<int32_t (*)()>("dravi_hubrin_stop");
  if (!fn) return -2;
  int32_t code = fn();
  log("[ZuvavOroz] hubrinStop() -> " + std::to_string(code));
  return code;
}

std::optional<json> ZuvavOroz::probeTun() {
  ensureInitialized();
  auto fn = slot<char* (*)()>("dravi_tun_probe");
  if (!fn) return std::nullopt;
  return parseJsonResult(fn(), "probeTun");
}

// ensureInitialized() is left out on purpose of this path: the call must answer -2 instead of
// throwing when no core is loaded. slot() therefore has to give null in that state.
int64_t ZuvavOroz::recoverOrphanedNativeTun() {
  auto fn = slot<int32_t (*)()>("dravi_tun_native_recover_orphans");
  if (!loaded_ || !fn) {
    log("[ZuvavOroz] recoverOrphanedNativeTun: dravi_tun_native_recover_orphans not bound (loaded=" + operationBoolText(loaded_) +
        ") — returning -2 synthetic");
    return -2;
  }
  int32_t code = fn();
  // The code doubles as a count. 3 is logged as three stale routes deleted, 0 as nothing to
  // recover, and a negative value as a failure with the core's last error beside it.
  if (code >= 1) {
    log("[ZuvavOroz] recoverOrphanedNativeTun() -> " + std::to_string(code) +
        " stale split route(s) deleted from a prior unclean exit");
  } else if (code < 0) {
    log("[ZuvavOroz] recoverOrphanedNativeTun() -> " + std::to_string(code) +
        " (core_err=" + lastError().value_or("(no detail)") + ")");
  } else {
    log("[ZuvavOroz] recoverOrphanedNativeTun() -> 0 (nothing to recover)");
  }
  return code;
}

std::optional<bool> ZuvavOroz::getTunIpv6LeakGuard() {
  auto fn = slot<int32_t (*)()>("dravi_get_tun_ipv6_leak_guard");
  if (!loaded_ || !fn) return std::nullopt;
  int32_t value = fn();
  // A negative value has to be caught before the comparison below, which would turn -1 into false
  // and report the guard as switched off when its state is unknown.
  if (value < 0) {
    log("[ZuvavOroz] getTunIpv6LeakGuard returned " + std::to_string(value) + " (FFI panic); treating as unknown");
    return std::nullopt;
  }
  return value > 0;
}

int64_t ZuvavOroz::setTunIpv6LeakGuard(bool enabled) {
  auto fn = slot<int32_t (*)(int32_t)>("dravi_set_tun_ipv6_leak_guard");
  if (!loaded_ || !fn) {
    log("[ZuvavOroz] setTunIpv6LeakGuard(" + operationBoolText(enabled) +
        ") skipped: dravi_set_tun_ipv6_leak_guard not bound (loaded=" + operationBoolText(loaded_) + ") — returning -2 synthetic");
    return -2;
  }
  int32_t code = fn(enabled ? 1 : 0);
  std::string line = "[ZuvavOroz] setTunIpv6LeakGuard(" + operationBoolText(enabled) + ") -> " + std::to_string(code);
  // The error text is asked for only after a failure, directly after the call it belongs to. A
  // success line ends with the code.
  if (code < 0) line += " (core_err=" + lastError().value_or("(no detail)") + ")";
  log(line);
  return code;
}

int64_t ZuvavOroz::swapOutbound(const std::string& outboundJson) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_swap_outbound");
  if (!fn) return -2;
  int32_t code = fn(outboundJson.c_str());
  // The line gives the length of the outbound text and not the text itself: "{}" is logged as 2B.
  // The same pattern is used for the identity and session key below.
  log("[ZuvavOroz] swapOutbound(" + std::to_string(outboundJson.size()) + "B) -> " + std::to_string(code));
  return code;
}

std::optional<json> ZuvavOroz::queryEgressTraffic(const std::string& requestJson) {
  ensureInitialized();
  auto fn = slot<char* (*)(const char*)>("dravi_egress_traffic");
  if (!fn) return std::nullopt;
  return parseJsonResult(fn(requestJson.c_str()), "queryEgressTraffic");
}

int64_t ZuvavOroz::kelvoraSubscribe(const std::string& configText) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_kelvora_subscribe");
  if (!fn) {
    log("[ZuvavOroz] Kelvora FFI not available");
    return -2;
  }
  int32_t code = fn(configText.c_str());
  log("[ZuvavOroz] kelvoraSubscribe() -> " + std::to_string(code));
  return code;
}

std::optional<json> ZuvavOroz::kelvoraStatus() {
  ensureInitialized();
  auto fn = slot<char* (*)()>("dravi_kelvora_status");
  if (!fn) return std::nullopt;
  return parseJsonResult(fn(), "kelvoraStatus");
}

std::optional<std::string> ZuvavOroz::bundleStatusText() {
  ensureInitialized();
  auto fn = slot<char* (*)()>("dravi_bundle_status");
  if (!fn) return std::nullopt;
  // Unchecked here: the reader's JSON parse rejects bad UTF-8, and an unchanged text is not parsed.
  return takeRawText(fn());
}

QCoro::Task<NativeCallResult> ZuvavOroz::bundleLoadMany(std::string envelopesJson) {
  ensureInitialized();
  std::vector<std::string> names{"dravi_bundle_load_many"};
  // No hasSlot() test is made here, so an absent export is left to runWorker. The whole
  // NativeCallResult goes back to the caller, where start() and stop() pass on only its code.
  co_return co_await runWorker(std::move(names), std::move(envelopesJson), true);
}

QCoro::Task<NativeCallResult> ZuvavOroz::bundleActivate(std::string bundleId) {
  ensureInitialized();
  std::vector<std::string> names{"dravi_bundle_activate"};
  co_return co_await runWorker(std::move(names), std::move(bundleId), true);
}

int64_t ZuvavOroz::bundleSetClientIdentity(const std::string& identityJson) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_bundle_set_client_identity");
  if (!fn) return -2;
  int32_t code = fn(identityJson.c_str());
  log("[ZuvavOroz] bundleSetClientIdentity(" + std::to_string(identityJson.size()) + "B) -> " + std::to_string(code));
  return code;
}

int64_t ZuvavOroz::bundleSetSessionKey(const std::string& keyHex) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_bundle_set_session_key");
  if (!fn) return -2;
  int32_t code = fn(keyHex.c_str());
  // The number is the count of hex characters, not of key bytes: a 64-character text is logged as
  // 64B. The key must stay out of this line.
  log("[ZuvavOroz] bundleSetSessionKey(" + std::to_string(keyHex.size()) + "B hex) -> " + std::to_string(code));
  return code;
}

int64_t ZuvavOroz::bundleClearRemoteKillSwitch(const std::string& signedState, uint64_t sequence) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*, uint64_t)>("dravi_bundle_clear_remote_kill_switch");
  if (!fn) return -2;
  // The support test comes first, so a core without the symbol answers -2 even for unusable
  // arguments. An empty state or sequence 0 then gives -1 without a call; ("state", 1) is the
  // smallest input that reaches the core.
  if (signedState.empty() || sequence < 1) return -1;
  int32_t code = fn(signedState.c_str(), sequence);
  log("[ZuvavOroz] bundleClearRemoteKillSwitch() -> " + std::to_string(code));
  return code;
}

std::optional<std::string> ZuvavOroz::queryPendingFlows(int64_t limit) {
  ensureInitialized();
  auto fn = slot<char* (*)(uint32_t)>("dravi_query_pending_flows");
  if (!fn) return std::nullopt;
  // Clamping is done on the signed 64-bit value, before the cast: 0 becomes 1 and 1000 becomes
  // 500. Casting first would turn -1 into 4294967295, which would then clamp to the maximum.
  return takeText(fn(static_cast<uint32_t>(std::clamp<int64_t>(limit, 1, 500))));
}

std::optional<std::string> ZuvavOroz::queryRecentFlows(int64_t limit) {
  ensureInitialized();
  auto fn = slot<char* (*)(uint32_t)>("dravi_query_recent_flows");
  if (!fn) return std::nullopt;
  return takeText(fn(static_cast<uint32_t>(std::clamp<int64_t>(limit, 1, 10000))));
}

bool ZuvavOroz::acknowledgeUploadedFlows(const std::vector<FlowRecordKey>& flows) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(const char*)>("dravi_acknowledge_uploaded_flows");
  // An empty list and one of more than 500 records are refused without a call. A caller with more
  // has to split them, since nothing is truncated here.
  if (!fn || flows.empty() || flows.size() > 500) return false;
  json list = json::array();
  for (const FlowRecordKey& flow : flows) {
    list.push_back({{"flow_id", flow.flowId}, {"record_revision", flow.recordRevision}});
  }
  // The temporary string from dump() lives until the end of this full expression, so its c_str()
  // stays valid during the call. Any code of 0 or more counts as acknowledged.
  return fn(list.dump().c_str()) >= 0;
}

void ZuvavOroz::debugTriggerPanic() {
  ensureInitialized();
  auto fn = slot<void (*)()>("dravi_debug_panic");
  if (!fn) {
    throw StateError("debugTriggerPanic called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
  }
  // Logged before the call because a panic may end the process, and a line placed after it would
  // then never be written.
  log("[ZuvavOroz] debugTriggerPanic() invoked — process will panic now");
  fn();
}

bool ZuvavOroz::supportsEgressConnectionSession() {
  auto fn = slot<int32_t (*)()>("dravi_transactional_egress_connection_session_v1");
  // The capability is granted only when the entry point exists and answers exactly 1. There is no
  // ensureInitialized(), so asking without a loaded core gives false.
  return fn && fn() == 1;
}

// ---------------------------------------------------------------------------------------------
// Provider V3 and the transport document

namespace {

// The core's decision functions are only ever given inputs this small, which bounds their cost on
// the UI thread.
constexpr std::size_t kProviderV3InputLimit = 65536;
// Counted in bytes and inclusive: an action of 64 characters is passed on, one of 65 is refused.
constexpr std::size_t kProviderV3ActionLimit = 64;

// Builds the answer for a choice made without the core. The version keys are present as null and
// the action list as an empty array, so a reader finds the same keys whichever refusal it gets.
json contractRefusal(const char* decision, const char* reason) {
  return {{"decision", decision},       {"reason_code", reason},     {"contract_version", nullptr},
          {"contract_revision", nullptr}, {"core_abi_version", nullptr}, {"schema_version", nullptr},
          {"authenticated_read_actions", json::array()}};
}

json refusal(const char* decision, const char* reason) { return {{"decision", decision}, {"reason_code", reason}}; }

// The type test must stay first: get_ref throws on a value that is not a string, and && stops
// before it.
bool isNonEmptyText(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

json ZuvavOroz::selectProviderV3Contract(const json& contract, uint64_t now) {
  ensureInitialized();
  auto fn = slot<char* (*)(const char*, int32_t, uint64_t)>("dravi_provider_v3_select_v2");
  // An absent selector leads to "use_v2", so an older core keeps the client working on V2. Every
  // later failure in this method leads to "blocked" instead.
  if (!fn) return contractRefusal("use_v2", "provider_v3_core_contract_unavailable");
  const std::string text = contract.dump();
  // The limit applies to the compact dump, not to the text the contract was parsed from, so
  // whitespace there does not count. 65536 bytes are accepted, 65537 refused.
  if (text.size() > kProviderV3InputLimit) return contractRefusal("blocked", "provider_v3_contract_input_too_large");
  // The mode 1 is the one this client speaks; what it means is the core's.
  std::optional<json> answer = parseJsonResult(fn(text.c_str(), 1, now), "selectProviderV3Contract");
  static const std::set<std::string> kDecisions = {"use_v3", "use_v2", "blocked"};
  // The two branches have the common type json, so this binds a temporary copy whose life the
  // reference extends. Without an answer it is a null value.
  const json& decision = answer ? valueAt(*answer, "decision") : json();
  // The order of these tests protects the dereference in the last one: with no answer, decision is
  // null, is_string() fails and the rest is skipped. {"decision":"use_v2","reason_code":""} passes
  // the first two tests and is blocked by the third.
  if (!decision.is_string() || !kDecisions.count(decision.get<std::string>()) ||
      !isNonEmptyText(valueAt(*answer, "reason_code"))) {
    return contractRefusal("blocked", "provider_v3_selector_response_invalid");
  }
  return *answer;
}

json ZuvavOroz::selectProviderV3Mutation(const std::string& action, const std::string& mutationsJson) {
  ensureInitialized();
  auto fn = slot<char* (*)(const char*, const char*)>("dravi_provider_v3_select_mutation_v1");
  if (!fn) return refusal("blocked", "provider_v3_mutation_selector_unavailable");
  if (action.size() > kProviderV3ActionLimit || mutationsJson.size() > kProviderV3InputLimit) {
    return refusal("blocked", "provider_v3_mutation_manifest_invalid");
  }
  std::optional<json> answer = parseJsonResult(fn(action.c_str(), mutationsJson.c_str()), "selectProviderV3Mutation");
  // Only the types are checked, after the presence of an answer. Unlike the contract selector, an
  // empty reason passes, and the decision word is not compared with a list, so reading it is up to
  // the caller.
  if (!answer || !valueAt(*answer, "decision").is_string() || !valueAt(*answer, "reason_code").is_string()) {
    return refusal("blocked", "provider_v3_mutation_selector_response_invalid");
  }
  return *answer;
}

json ZuvavOroz::callProviderV3Validator(const std::string& action, bool fallbackAllowed, int32_t status,
                                        const std::string& body) {
  ensureInitialized();
  auto fn = slot<char* (*)(const char*, int32_t, const char*, int32_t)>("dravi_provider_v3_validate_response_v1");
  if (!fn) return refusal("reject", "provider_v3_response_validator_unavailable");
  // Inputs outside the limits are refused unasked. The core reads NUL-terminated UTF-8: it would
  // judge only the part before a NUL, or bytes it cannot read as text, while the caller goes on
  // with the whole body.
  if (action.empty() || action.size() > kProviderV3ActionLimit ||
      static_cast<int64_t>(body.size()) > responseSizeLimit(action) || body.find('\0') != std::string::npos ||
      !isValidUtf8(body)) {
    return refusal("reject", "provider_v3_response_input_invalid");
  }
  std::optional<json> answer =
      parseJsonResult(fn(action.c_str(), status, body.c_str(), fallbackAllowed ? 1 : 0), "validateProviderV3Response");
  // The object is returned unjudged. Whether decision and reason_code make sense is settled in
  // validateProviderV3Response.
  return answer ? *answer : refusal("reject", "provider_v3_validator_response_invalid");
}

// Names the cause in the detail: a loaded core without the export, the stored reason of a failed
// load such as core_required_symbol_missing:dravi_qlog, or core_not_loaded when no load has failed
// or succeeded yet.
void ZuvavOroz::requireResponseValidator() const {
  if (loaded_ && hasSlot("dravi_provider_v3_validate_response_v1")) return;
  throw ProviderV3ContractIncompatibility(
      "provider_v3_response_validator_unavailable",
      loaded_ ? std::string("core_validator_export_missing")
              : (loadFailure_ ? loadFailureReasonText(*loadFailure_) : std::string("core_not_loaded")));
}

ProviderV3ResponseDecision ZuvavOroz::validateProviderV3Response(const std::string& action, bool fallbackAllowed,
                                                                 int32_t status, const std::string& body) {
  // Tested before the core is even looked for, so an oversized body gets its own reason.
  // callProviderV3Validator would refuse it too, but as provider_v3_response_input_invalid.
  if (static_cast<int64_t>(body.size()) > responseSizeLimit(action)) {
    throw ProviderV3ContractIncompatibility("provider_v3_response_too_large");
  }
  // Must precede the validator call, whose ensureInitialized() would raise a StateError. Callers
  // of this method get the contract exception with a detail instead.
  requireResponseValidator();
  json answer = callProviderV3Validator(action, fallbackAllowed, status, body);
  const json& reason = valueAt(answer, "reason_code");
  // The reason is required before the decision is read, because it becomes the text of the
  // exceptions below. A "reject" with an empty reason is therefore reported as an invalid
  // validator response.
  if (!isNonEmptyText(reason)) throw ProviderV3ContractIncompatibility("provider_v3_validator_response_invalid");
  std::string reasonCode = reason.get<std::string>();
  const json& decision = valueAt(answer, "decision");
  // The core's verdict is cross-checked with the HTTP status: accept holds only for 200. An accept
  // with 503 throws, carrying the core's own reason.
  if (decision == "accept") {
    if (status == 200) return ProviderV3ResponseDecision::accept;
    throw ProviderV3ContractIncompatibility(reasonCode);
  }
  if (decision == "fallback_v2") {
    // Falling back needs both a status other than 200 and the caller's permission. 503 with
    // fallbackAllowed gives fallbackV2; 200, or 503 without permission, throws.
    if (status != 200 && fallbackAllowed) return ProviderV3ResponseDecision::fallbackV2;
    throw ProviderV3ContractIncompatibility(reasonCode);
  }
  if (decision == "reject") throw ProviderV3ContractIncompatibility(reasonCode);
  throw ProviderV3ContractIncompatibility("provider_v3_validator_response_invalid");
}

QCoro::Task<std::optional<int32_t>> ZuvavOroz::verifyTransportDocument(std::string requestJson) {
  if (!loaded_ || !libraryPath_) co_return std::nullopt;
  // Path and text are moved or copied into the closure, so the worker does not touch this object.
  // It is mutable because WipedBuffer zeroes the captured text through a non-const reference.
  auto work = [path = *libraryPath_, text = std::move(requestJson)]() mutable -> std::optional<int32_t> {
    auto fn = reinterpret_cast<int32_t (*)(const uint8_t*, size_t)>(
        NativeLibrary::open(path).find("dravi_api_transport_verify"));
    if (!fn) return std::nullopt;
    WipedBuffer buffer(text);
    return fn(buffer.data(), buffer.size());
  };
  co_return co_await runOnWorker(std::move(work), "core-verify");
}

QCoro::Task<std::optional<std::string>> ZuvavOroz::apiRealityRequest(std::string requestJson) {
  if (!loaded_ || !libraryPath_) co_return std::nullopt;
  auto work = [path = *libraryPath_, text = std::move(requestJson)]() mutable -> std::optional<std::string> {
    NativeLibrary library = NativeLibrary::open(path);
    auto fn = reinterpret_cast<char* (*)(const uint8_t*, size_t)>(library.find("dravi_api_reality_request_v2"));
    if (!fn) return std::nullopt;
    char* reply = nullptr;
    {
      // The inner scope ends the buffer's life right after the call, so the request bytes are
      // zeroed before the reply is examined or copied.
      WipedBuffer buffer(text);
      reply = fn(buffer.data(), buffer.size());
    }
    // nullopt is kept for a core that cannot do this at all. An entry point that exists but
    // returns null is a failure and is thrown.
    if (!reply) throw StateError("API native result missing");
    // The reply belongs to the core: it gets it back also when copying fails.
    auto release = reinterpret_cast<void (*)(char*)>(library.find("dravi_frs"));
    try {
      // Copying comes before the release, since it reads the core's memory. Once release has run,
      // only the return is left in the try block, so the handler does not free the reply twice.
      std::string copy(reply);
      if (release) release(reply);
      return copy;
    } catch (...) {
      if (release) release(reply);
      throw;
    }
  };
  co_return co_await runOnWorker(std::move(work), "core-reality");
}

// Action names are matched with regard to case: "user.sub" may have 4,194,304 bytes, while
// "User.sub" gets the general 65,536.
int64_t ZuvavOroz::responseSizeLimit(const std::string& action) { return coreResponseSizeLimit(action); }

}  // namespace kq
