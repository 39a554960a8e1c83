// The core operations around TUN, lane swaps and rule sets, and the transactional egress
// entry points: the blocking ones run on a worker each, the queue-only ones are timed.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/core/zuvavoroz.h"
#include "client/core/zuvavoroz_egress.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Appended to the log lines of swapOutbounds, startNativeTun and updateNativeTunBypass, so a
// reader can tell results that came back from a worker from those of calls made directly on the
// calling thread.
constexpr const char* kEgressWorkerMark = " [worker]";
constexpr auto kSwapLimit = std::chrono::seconds(15);
// Five milliseconds. Queue-only calls run on the calling thread, so reportSlowQueueCall logs the
// ones that held it longer than this.
constexpr int64_t kSlowQueueCallMicros = 5000;

// An empty list becomes "[]", not an empty string. dump() throws if an item is not valid UTF-8.
std::string jsonArray(const std::vector<std::string>& items) { return json(items).dump(); }

}  // namespace

// Zero counts as applied, so a swap that touched nothing is still a success. Only -1 reads the
// error text; other negative codes are kept as they are in result.code.
SwapOutboundsResult SwapOutboundsResult::fromCode(int64_t code, const std::string& error) {
  SwapOutboundsResult result;
  if (code >= 0) {
    result.kind = Kind::applied;
    result.count = code;
  } else if (code == -1) {
    result.kind = Kind::rejected;
    const std::string prefix = "swap_outbounds:";
    // The reason is whatever follows the prefix: "swap_outbounds:busy" gives "busy". Text without
    // the prefix at its very start, including an empty error, gives "unknown", so an unrelated
    // error is not passed off as a rejection reason.
    result.reason = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : "unknown";
  } else {
    result.kind = Kind::failed;
    result.code = code;
  }
  return result;
}

std::string SwapOutboundsResult::kindName() const {
  switch (kind) {
    case Kind::applied: return "applied";
    case Kind::rejected: return "rejected";
    case Kind::failed: return "failed";
    case Kind::unsupported: return "unsupported";
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default.
  return "unsupported";
}

QCoro::Task<SwapOutboundsResult> ZuvavOroz::swapOutbounds(std::string batchJson) {
  // Unlike the TUN calls, this does not go through ensureInitialized: a core that is not loaded,
  // lacks the symbol or has no path yields a default-constructed result instead of an exception.
  if (!loaded_ || !hasSlot("dravi_swap_outbounds") || !libraryPath_ || libraryPath_->empty()) {
    co_return SwapOutboundsResult{};
  }
  // Taken before batchJson is moved into the worker call, because the log line at the end still
  // needs the size.
  size_t length = batchJson.size();
  NativeCallResult result;
  try {
    // The stash is written here, after the bounded wait: a worker that comes back late must not
    // overwrite a newer call's error.
    std::vector<std::string> names{"dravi_swap_outbounds"};
    auto call = runWorker(std::move(names), std::move(batchJson), true);
    // The timeout ends the wait, not the native call: a swap reported as failed here may still
    // take effect later in the core.
    result = co_await withTimeout(std::move(call), kSwapLimit, clock());
  } catch (const std::exception& e) {
    // Cleared so that an error left by an earlier call is not taken for the cause of this failure.
    stashedWorkerError_.reset();
    std::string kind = dynamic_cast<const TimeoutException*>(&e) ? "TimeoutException" : "worker error";
    log("[ZuvavOroz] swapOutbounds worker did not return (error=" + kind + ")");
    SwapOutboundsResult failed;
    failed.kind = SwapOutboundsResult::Kind::failed;
    // Synthetic code for a call that gave no result. It is set directly, without fromCode, and the
    // kind is failed, so callers must not read it as a missing symbol, which is what -2 means in
    // the TUN calls.
    failed.code = -2;
    co_return failed;
  }
  if (result.error.empty()) {
    stashedWorkerError_.reset();
  } else {
    stashedWorkerError_ = result.error;
  }
  SwapOutboundsResult converted = SwapOutboundsResult::fromCode(result.code, result.error);
  log("[ZuvavOroz] swapOutbounds(" + std::to_string(length) + "B) -> " + std::to_string(result.code) + " (" +
      converted.kindName() + ")" + kEgressWorkerMark);
  co_return converted;
}

QCoro::Task<int64_t> ZuvavOroz::startNativeTun(std::vector<std::string> bypassIps) {
  ensureInitialized();
  // Checked before the library path: a core without the symbol gives -2, while a core that has it
  // but no recorded path throws StateError.
  if (!hasSlot("dravi_tun_native_start")) {
    log("[ZuvavOroz] Native desktop TUN FFI not available");
    co_return -2;
  }
  if (!libraryPath_) throw StateError("startNativeTun called before initialize() — _libraryPath is null");
  std::vector<std::string> names{"dravi_tun_native_start", "dravi_native_tun_start"};
  NativeCallResult result = co_await runWorker(std::move(names), jsonArray(bypassIps), false);
  // Overwritten on success too, so the stash describes this call and not an older one.
  stashedWorkerError_ = result.error.empty() ? std::nullopt : std::optional(result.error);
  log("[ZuvavOroz] startNativeTun(" + std::to_string(bypassIps.size()) + " bypass IPs) -> " + std::to_string(result.code) +
      kEgressWorkerMark);
  co_return result.code;
}

// Returns the core's task id at once, for use with nativeTunStartStatus and forgetNativeTunStart.
// It has no worker and no wait, and gives -2 when the core lacks the entry point.
int64_t ZuvavOroz::startNativeTunAsync(const std::vector<std::string>& bypassIps) {
  ensureInitialized();
  auto fn = slot<int64_t (*)(const char*)>("dravi_tun_native_start_async");
  if (!fn) {
    log("[ZuvavOroz] Async TUN start unavailable on this core; caller should fall back to sync startNativeTun");
    return -2;
  }
  // The JSON string is a temporary that lives until the end of this statement, so the pointer is
  // valid only during the call.
  int64_t task = fn(jsonArray(bypassIps).c_str());
  log("[ZuvavOroz] startNativeTunAsync(" + std::to_string(bypassIps.size()) + " IPs) -> task_id=" + std::to_string(task));
  return task;
}

int64_t ZuvavOroz::nativeTunStartStatus(int64_t taskId) {
  ensureInitialized();
  auto fn = slot<int32_t (*)(int64_t)>("dravi_tun_native_start_status");
  // A missing entry point also reads as -2, the same value startNativeTunAsync uses for it.
  return fn ? fn(taskId) : -2;
}

void ZuvavOroz::forgetNativeTunStart(int64_t taskId) {
  ensureInitialized();
  if (auto fn = slot<void (*)(int64_t)>("dravi_tun_native_start_forget")) fn(taskId);
}

QCoro::Task<int64_t> ZuvavOroz::updateNativeTunBypass(std::vector<std::string> bypassIps) {
  ensureInitialized();
  if (!hasSlot("dravi_update_bypass_ips")) {
    log("[ZuvavOroz] updateNativeTunBypass: FFI symbol not bound (older core) — returning -2 synthetic "
        "(core_err=(symbol missing)); caller will defer until reconnect");
    co_return -2;
  }
  if (!libraryPath_) throw StateError("updateNativeTunBypass called before initialize() — _libraryPath is null");
  NativeCallResult result = co_await workerCall("dravi_update_bypass_ips", jsonArray(bypassIps));
  log("[ZuvavOroz] updateNativeTunBypass(" + std::to_string(bypassIps.size()) + " IPs) -> " + std::to_string(result.code) +
      kEgressWorkerMark + (result.error.empty() ? "" : " (core_err=" + result.error + ")"));
  co_return result.code;
}

void ZuvavOroz::reportSlowQueueCall(const char* symbol, SteadyClock::time_point started) {
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started).count();
  // Strictly greater: 5000us stays silent, 5001us is logged.
  if (micros > kSlowQueueCallMicros) {
    log("[ZuvavOroz] " + std::string(symbol) + " took " + std::to_string(micros) + "us (queue-only call)");
  }
}

// An empty optional means the core was never called; any value, negative ones included, is the
// core's own return code.
std::optional<int64_t> ZuvavOroz::reloadRuleSetInline(const std::string& name, const std::string& entriesJson) {
  auto fn = slot<int32_t (*)(const char*, const char*)>("dravi_reload_rule_set_inline");
  if (!loaded_ || !fn) return std::nullopt;
  auto started = SteadyClock::now();
  int32_t code = fn(name.c_str(), entriesJson.c_str());
  reportSlowQueueCall("dravi_reload_rule_set_inline", started);
  return code;
}

std::optional<int64_t> ZuvavOroz::reloadRuleSetFile(const std::string& name, const std::string& path,
                                                    const std::string& key, const std::string& optionsJson) {
  auto fn = slot<int32_t (*)(const char*, const char*, const char*, const char*)>("dravi_reload_rule_set_file");
  if (!loaded_ || !fn) return std::nullopt;
  auto started = SteadyClock::now();
  int32_t code = fn(name.c_str(), path.c_str(), key.c_str(), optionsJson.c_str());
  reportSlowQueueCall("dravi_reload_rule_set_file", started);
  return code;
}

std::optional<std::string> ZuvavOroz::ruleSetStatus(const std::string& name) {
  auto fn = slot<char* (*)(const char*)>("dravi_rule_set_status");
  if (!loaded_ || !fn) return std::nullopt;
  auto started = SteadyClock::now();
  // Both paths report the time, so a slow call that ends in an exception from takeText is still
  // logged before the exception goes on to the caller.
  try {
    std::optional<std::string> text = takeText(fn(name.c_str()));
    reportSlowQueueCall("dravi_rule_set_status", started);
    return text;
  } catch (...) {
    reportSlowQueueCall("dravi_rule_set_status", started);
    throw;
  }
}

void ZuvavOroz::debugTriggerSegfault() {
  ensureInitialized();
  auto fn = slot<void (*)()>("dravi_debug_segfault");
  if (!fn) {
    throw StateError("debugTriggerSegfault called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
  }
  log("[ZuvavOroz] debugTriggerSegfault() invoked — process will SIGSEGV now");
  fn();
}

void ZuvavOroz::debugTriggerDivzero() {
  ensureInitialized();
  auto fn = slot<void (*)()>("dravi_debug_divzero");
  if (!fn) {
    throw StateError("debugTriggerDivzero called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
  }
  log("[ZuvavOroz] debugTriggerDivzero() invoked — process will SIGFPE now");
  fn();
}

bool ZuvavOroz::hasTransactionalEgressAbi() const {
  // A core that reports the ABI level but lacks one entry point is a legacy core: a switch or a
  // recovery must never start that it cannot finish.
  static constexpr const char* kEntryPoints[] = {egress_abi::kIdentity, egress_abi::kConfigure, egress_abi::kArm,
                                                 egress_abi::kSwitch,   egress_abi::kRecovery,  egress_abi::kAck};
  if (!loaded_) return false;
  for (const char* entryPoint : kEntryPoints)
    if (!hasSlot(entryPoint)) return false;
  auto capability = slot<egress_abi::BuildCapabilityFn>(egress_abi::kBuildCapability);
  // The level must match exactly; a core reporting a higher one is treated as unsupported too.
  return capability && capability() == egress_abi::kAbiLevel;
}

QCoro::Task<std::optional<json>> ZuvavOroz::callTransactionalJson(std::string entryPoint, std::optional<std::string> request) {
  ensureInitialized();
  if (!hasTransactionalEgressAbi() || !libraryPath_ || libraryPath_->empty()) co_return std::nullopt;
  std::filesystem::path path = *libraryPath_;
  // Captures copies, so the worker does not depend on this object or on libraryPath_ while it
  // runs.
  auto work = [path, entryPoint, request]() -> std::optional<std::string> {
    static const std::vector<std::string> kWithRequest = {
        "dravi_transactional_egress_identity", "dravi_transactional_egress_configure", "dravi_transactional_egress_arm",
        "dravi_transactional_egress_switch", "dravi_transactional_egress_ack"};
    NativeLibrary library = NativeLibrary::open(path);
    // Resolved before the entry point is called, so a core without the release function fails
    // before it has handed over any text to free.
    auto release = reinterpret_cast<void (*)(char*)>(library.require("dravi_frs"));
    char* answer = nullptr;
    if (entryPoint == "dravi_transactional_egress_recovery") {
      if (request) throw ArgumentError("recovery does not accept request JSON");
      answer = reinterpret_cast<char* (*)()>(library.require(entryPoint.c_str()))();
    } else {
      // The name decides the function signature used in the cast below, so only names known to
      // take one string argument may pass. Recovery takes none and has its own branch.
      if (!request || std::find(kWithRequest.begin(), kWithRequest.end(), entryPoint) == kWithRequest.end()) {
        throw ArgumentError("unsupported transactional JSON worker call");
      }
      std::string copy = *request;
      answer = reinterpret_cast<char* (*)(const char*)>(library.require(entryPoint.c_str()))(copy.c_str());
    }
    if (!answer) return std::nullopt;
    std::string text(answer);
    // The text is copied first and freed before the UTF-8 check, so the throw below cannot leak
    // the core's buffer.
    release(answer);
    if (!isValidUtf8(text)) throw FormatException("core returned text that is not valid UTF-8");
    return text;
  };
  std::optional<std::string> text = co_await runOnWorker(std::move(work), "core-egress");
  if (!text) co_return std::nullopt;
  json value = json::parse(*text);  // a text that is not JSON reaches the caller
  // Valid JSON that is not an object, such as "[]" or "null", gives the same empty result as a
  // null answer from the core.
  if (!value.is_object()) co_return std::nullopt;
  co_return value;
}

}  // namespace kq
