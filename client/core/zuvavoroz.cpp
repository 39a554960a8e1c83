/*
 * Finds the native core library, decides whether it may be loaded, binds its functions into a
 * table of slots and calls them. A load goes through search, signature check, opening, binding and
 * self-tests in that order; with a pin the check must pass before the library is opened, without
 * one it runs beside the load and just writes to the log. The loaded flag, library path and slots
 * belong together, and a failed load clears them together. Worker calls open the library again by
 * its path and bring back their own error text, which lastError() hands out first. Text returned
 * by the core is copied, then released through "dravi_frs".
 */
#include "client/core/zuvavoroz.h"

#include <nlohmann/json.hpp>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/core/core_load_failure.h"
#include "client/core/core_symbol_groups.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/core_signer_pin.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNotInitialized = "MirdFfiBindings not initialized. Call initialize() first.";
// The self-tests pass these tags to live functions. They must match no real outbound, or a test
// would act on it.
constexpr const char* kSwapSentinel = "__dravi_self_test_unloaded_tag_sentinel__do_not_use__v291";
constexpr const char* kSessionSentinel = "__dravi_self_test_session_term_sentinel_v292";

// Measured on the steady clock, so a change of the system time cannot distort a duration in the
// log.
int64_t elapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string lower(std::string text) {
  // The unsigned char parameter matters: bytes above 127 could otherwise reach tolower as negative
  // values, which is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Fills in the log and the gate, so the other methods call them without a null test. appSupportDir
// may stay empty and is tested where it is used.
ZuvavOroz::ZuvavOroz(ZuvavOrozSetup setup) : setup_(std::move(setup)) {
  if (!setup_.log) setup_.log = [](std::string_view line) { appLog(line); };
  if (!setup_.signatureGate) setup_.signatureGate = systemSignatureGate();
}

ZuvavOroz& ZuvavOroz::instance() {
  // The initialiser of a function-local static runs once, even when several threads arrive here
  // together.
  static ZuvavOroz* binding = [] {
    ZuvavOrozSetup setup;
    setup.executableDir = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
    setup.appSupportDir = []() -> std::optional<std::filesystem::path> { return appSupportDir(); };
    setup.pinnedSignerThumbprint = std::string(build::pinnedSignerThumbprint());
    return new ZuvavOroz(std::move(setup));  // process-wide, never destroyed
  }();
  return *binding;
}

void ZuvavOroz::log(const std::string& line) const { setup_.log(line); }

std::string ZuvavOroz::pathForLog(const std::filesystem::path& path) const {
  return libraryPathForLog(path, setup_.executableDir);
}

std::optional<std::string> ZuvavOroz::loadedLibraryLabel() const {
  if (!libraryPath_) return std::nullopt;
  return pathForLog(*libraryPath_);
}

// ---------------------------------------------------------------------------------------------
// Loading

QCoro::Task<bool> ZuvavOroz::initialize() {
  // Success is remembered, failure is not: after a failed load the next call starts a new attempt.
  if (loaded_) co_return true;
  // A finished task can still sit in inFlight_. QCoro tasks start at once, so a load that never
  // suspends is over before emplace stores it, and its own reset came too early. isDone() tells
  // such a task from a running one.
  if (inFlight_ && !inFlight_->isDone()) {
    log("[ZuvavOroz] initialize() joined in-flight library load");
    co_return co_await inFlight_->get();
  }
  uint64_t id = ++loadSequence_;
  inFlight_.emplace(runLoad(id));
  co_return co_await inFlight_->get();
}

QCoro::Task<bool> ZuvavOroz::runLoad(uint64_t id) {
  bool result = co_await loadLibrary();
  // The id shows whether inFlight_ still belongs to this load; an older load must not clear the
  // task of a newer one.
  if (loadSequence_ == id) inFlight_.reset();
  co_return result;
}

void ZuvavOroz::ensureInitialized() const {
  if (!loaded_) throw StateError(kNotInitialized);
}

std::optional<std::filesystem::path> ZuvavOroz::locateLibrary() const { return searchLibrary(true); }

// With `logged` false the search leaves no trace in the log, which enginePath uses for its quiet
// lookup. The first folder that holds the file wins.
std::optional<std::filesystem::path> ZuvavOroz::searchLibrary(bool logged) const {
  std::vector<std::filesystem::path> candidates = libraryCandidateDirs(setup_.executableDir);
  if (logged) {
    log("[ZuvavOroz] Searching for " + std::string(kCoreLibraryFileName) + " in " + std::to_string(candidates.size()) +
        " paths");
  }
  for (const std::filesystem::path& dir : candidates) {
    std::filesystem::path file = dir / kCoreLibraryFileName;
    if (std::filesystem::exists(file)) {  // an error of the test itself fails the load
      if (logged) log("[ZuvavOroz] Found library at: " + pathForLog(file));
      return file;
    }
  }
  try {
    if (setup_.appSupportDir) {
      if (std::optional<std::filesystem::path> support = setup_.appSupportDir()) {
        // Reached when no candidate folder had the file. An error in this block counts as "not
        // found", unlike one in the loop above.
        std::filesystem::path file = *support / "bin" / kCoreLibraryFileName;
        if (std::filesystem::exists(file)) {
          if (logged) log("[ZuvavOroz] Found library at: " + pathForLog(file));
          return file;
        }
      }
    }
  } catch (...) {
    // The application-support folder is only a last place to look.
  }
  return std::nullopt;  // never by bare name through the loader's search order
}

// Works before a load too, by searching for the library, since the engine is expected in the same
// folder.
std::optional<std::filesystem::path> ZuvavOroz::enginePath() const {
  std::optional<std::filesystem::path> library = libraryPath_;
  try {
    if (!library) library = searchLibrary(false);
    if (!library) return std::nullopt;
    std::filesystem::path engine = library->parent_path() / kEngineProgramFileName;
    std::error_code ec;
    // The error_code overload makes a file that cannot be examined count as absent, without an
    // exception.
    if (!std::filesystem::is_regular_file(engine, ec)) return std::nullopt;
    return engine;
  } catch (...) {
    return std::nullopt;  // a folder that cannot be read holds no engine we could name
  }
}

void ZuvavOroz::recordLoadFailure(NativeCoreLoadFailure failure) {
  // Kept after the attempt ends; loadLibrary clears it once binding has succeeded.
  loadFailure_ = failure;
  log("[ZuvavOroz] Library load failed (reason=" + loadFailureReasonText(failure) + ")");
}

// The slots hold addresses inside the library, so they must not outlive library_. loadFailure_ is
// left alone, because loadLibrary records the reason just before it calls this.
void ZuvavOroz::resetToUnloaded() {
  loaded_ = false;
  library_ = NativeLibrary();
  libraryPath_.reset();
  slots_.clear();
  tunHealthWait_ = false;
}

QCoro::Task<bool> ZuvavOroz::loadLibrary() {
  auto started = SteadyClock::now();
  // Names the step under way, so the catch below can tell the causes apart: an error while
  // searching reports initializationFailed, one from open() libraryOpenFailed, one from bindAll()
  // requiredSymbolMissing. It has to be set before the step it describes.
  NativeCoreLoadStage stage = NativeCoreLoadStage::initializationFailed;
  // A refusal sets this flag and does not return, so the completion line at the end is logged for
  // refused loads too.
  bool refused = false;
  try {
    std::optional<std::filesystem::path> located = locateLibrary();
    if (!located) {
      log("[ZuvavOroz] Library not found in any search path");
      recordLoadFailure({NativeCoreLoadStage::libraryMissing, std::nullopt});
      refused = true;
    } else {
      if (!signerPin().empty()) {
        auto gateStarted = SteadyClock::now();
        // The load is suspended here and nothing of the library has been opened yet; the verdict
        // decides whether it will be.
        DraviSignatureVerdict verdict = co_await verifyLibrarySignature(*located);
        log("[ZuvavOroz] DLL signature gate completed (verified=" + boolText(verdict.verified) +
            " reason=" + (verdict.failure ? loadFailureReasonText(*verdict.failure) : std::string("ok")) +
            " elapsed_ms=" + std::to_string(elapsedMs(gateStarted)) + " path=" + pathForLog(*located) + ")");
        if (!verdict.verified) {
          log("[ZuvavOroz] refusing to load unsigned or unverifiable DLL (path=" + pathForLog(*located) + ")");
          // A verdict that is not verified but names no failure still has to leave a reason
          // behind.
          recordLoadFailure(verdict.failure.value_or(
              NativeCoreLoadFailure{NativeCoreLoadStage::signatureUnverifiable, std::nullopt}));
          refused = true;
        }
      } else {
        // Without a pin the load does not wait for the check, and its outcome cannot stop the
        // load.
        startAdvisorySignatureCheck(*located);
      }
      if (!refused) {
        log("[ZuvavOroz] Loading library: " + pathForLog(*located));
        stage = NativeCoreLoadStage::libraryOpenFailed;
        library_ = NativeLibrary::open(*located);
        // Set before bindAll(), whose Provider V3 log line asks for the library's label.
        libraryPath_ = *located;
        stage = NativeCoreLoadStage::requiredSymbolMissing;
        bindAll();
        loaded_ = true;
        loadFailure_.reset();
        stage = NativeCoreLoadStage::initializationFailed;
        log("[ZuvavOroz] All required functions bound successfully (library=" + loadedLibraryLabel().value_or("unknown") +
            " provider_v3_response_validator=" + boolText(hasSlot("dravi_provider_v3_validate_response_v1")) + ")");
        // An exception from a self-test, for instance takeText refusing error text that is not
        // UTF-8, also ends in the catch below and undoes the load.
        runSelfTests();
      }
    }
  } catch (const std::exception& e) {
    log(std::string("[ZuvavOroz] Failed to load library: ") + e.what());
    // The reason is recorded before the reset, from the stage reached and the exception's text.
    recordLoadFailure(loadFailureReason(stage, e.what()));
    resetToUnloaded();
  }
  log("[ZuvavOroz] Library initialization completed (loaded=" + boolText(loaded_) +
      " elapsed_ms=" + std::to_string(elapsedMs(started)) + ")");
  co_return loaded_;
}

// ---------------------------------------------------------------------------------------------
// Signature gate

std::string ZuvavOroz::signerPin() const { return normalizedSignerPin(setup_.pinnedSignerThumbprint); }

namespace {

constexpr const char* kSignatureWorker = "core-authenticode";

// The check on the calling (worker) thread; a check that breaks gives a result all the same.
DraviSignatureCheckResult checkSignature(CoreSignatureGate& gate, const std::filesystem::path& path,
                                         const std::string& pin) {
  // A gate that throws counts as unverifiable: with a pin that stops the load, in the advisory
  // check it gives a warning.
  try {
    return gate.check(path, pin);
  } catch (...) {
    return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable("wintrust_check_failed"));
  }
}

std::string optionalCount(const std::optional<uint32_t>& count) {
  return count ? std::to_string(*count) : std::string("none");
}

std::string signatureGateLine(const DraviSignatureCheckResult& result, const std::string& pin, const std::string& path) {
  // An empty pin changes the wording to CA-trust mode and leaves out the "expected=" field.
  const bool enforcing = !pin.empty();
  const DraviSignatureVerdict& verdict = result.verdict;
  return std::string("[ZuvavOroz] DLL signature ") + (enforcing ? "pin" : "check (CA-trust mode)") + " " +
         (verdict.verified ? "OK" : "FAILED") + " (wvt=" + result.wvtCodeText() +
         " signer=" + result.signerThumbprint.value_or("none") + " signers=" + optionalCount(result.signerCount) +
         " secondary=" + optionalCount(result.secondarySignatureCount) + " " +
         (enforcing ? "expected=" + pin + " " : std::string()) +
         "reason=" + (verdict.failure ? loadFailureReasonText(*verdict.failure) : std::string("ok")) + " path=" + path + ")";
}

}  // namespace

QCoro::Task<DraviSignatureCheckResult> ZuvavOroz::runSignatureCheck(std::filesystem::path path) {
  // Gate, path and pin are copied or moved into the closure, so the worker does not touch this
  // object while it runs.
  auto work = [gate = setup_.signatureGate, path = std::move(path), pin = signerPin(),
               hold = std::make_shared<SignatureCheckHold>()] { return checkSignature(*gate, path, pin); };
  // checkSignature already absorbs a gate that throws; this covers a failure of the worker call
  // itself, with the same verdict.
  try {
    co_return co_await runOnWorker(std::move(work), kSignatureWorker);
  } catch (...) {
    co_return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable("wintrust_check_failed"));
  }
}

QCoro::Task<DraviSignatureVerdict> ZuvavOroz::verifyLibrarySignature(std::filesystem::path path) {
  // Everything needed after the wait is taken into locals first, because the binding may be gone
  // when the coroutine resumes; the weak pointer tells. The log path must be made before `path` is
  // moved away.
  const std::string pin = signerPin();
  const std::string forLog = pathForLog(path);
  std::weak_ptr<int> alive = alive_;
  auto logLine = setup_.log;
  DraviSignatureCheckResult result = co_await runSignatureCheck(std::move(path));
  if (!alive.expired()) logLine(signatureGateLine(result, pin, forLog));
  co_return result.verdict;
}

void ZuvavOroz::startAdvisorySignatureCheck(const std::filesystem::path& path) {
  // A plain thread rather than a detached coroutine: when nobody takes the hand-off any more (the
  // binding or the application is gone), what is dropped is this closure and nothing else.
  detail::ensureUiDispatcher();
  // Raised before the thread starts and lowered in the closure on the UI thread, so the count
  // covers the hand-off as well as the check.
  ++detail::workersInFlightCount();
  std::thread([gate = setup_.signatureGate, path, forLog = pathForLog(path), logLine = setup_.log,
               alive = std::weak_ptr<int>(alive_), hold = std::make_unique<SignatureCheckHold>()]() mutable {
    detail::nameCurrentThread(kSignatureWorker);
    // The empty pin selects CA-trust mode; loadLibrary starts this check just when no pin is set.
    DraviSignatureCheckResult result = checkSignature(*gate, path, std::string());
    // Gate and hold are let go on this thread, before the result is posted, so the posted closure
    // carries neither of them.
    gate.reset();
    hold.reset();
    detail::postToUiThread([result = std::move(result), forLog = std::move(forLog), logLine = std::move(logLine),
                            alive = std::move(alive)] {
      // Lowered before the test for a living binding, so the count comes down even when nobody is
      // left to log for.
      --detail::workersInFlightCount();
      if (alive.expired()) return;
      logLine(signatureGateLine(result, std::string(), forLog));
      if (!result.verdict.verified) {
        logLine("[ZuvavOroz] WARNING: DLL signature verification failed or unsigned (advisory; no thumbprint pinned; "
                "reason=" +
                (result.verdict.failure ? loadFailureReasonText(*result.verdict.failure) : std::string("unknown")) +
                "): " + forLog);
      }
    });
  }).detach();
}

// Optional groups are all or nothing. Symbols that are not kept get no slot, but a missing one
// still makes the whole group count as missing.
void ZuvavOroz::probeGroup(const OptionalGroup& group) {
  bool all = true;
  std::vector<std::string> written;
  for (const GroupSymbol& symbol : group.symbols) {
    void* found = library_.find(symbol.name);
    if (!found) {
      all = false;
      continue;
    }
    if (symbol.kept) {
      slots_[symbol.name] = found;
      written.emplace_back(symbol.name);
    }
  }
  if (!all) {
    // Takes back what this call wrote. A slot that an earlier step had set under the same name
    // goes with it.
    for (const std::string& name : written) slots_.erase(name);
  }
  const char* line = all ? group.boundLine : group.missingLine;
  // A group may have no line for one of the outcomes, and then that outcome stays silent.
  if (line) log(line);
  if (std::string(group.id) == "tun_health_wait") tunHealthWait_ = all;
}

void ZuvavOroz::bindAll() {
  // Required names outside these seven are still looked up, but get no slot.
  static const std::vector<std::string> kKeptRequired = {"dravi_setup", "dravi_state", "dravi_qu", "dravi_qd",
                                                         "dravi_ver", "dravi_last_error", "dravi_frs"};
  // The order of the table matters: the test after "pending_flows" reads the slots for
  // capabilities and runtime status, so the steps that fill them have to come earlier.
  for (const LoadStep& step : coreLoadSteps()) {
    if (step.required) {
      void* found = library_.require(step.required);
      if (std::find(kKeptRequired.begin(), kKeptRequired.end(), step.required) != kKeptRequired.end()) {
        slots_[step.required] = found;
      }
      continue;
    }
    probeGroup(*step.group);
    std::string id = step.group->id;
    if (id == "pending_flows" && !(hasSlot("dravi_capabilities") && hasSlot("dravi_runtime_status"))) {
      // Without capabilities or runtime status the whole runtime contract is unusable.
      for (const char* name : {"dravi_query_recent_flows", "dravi_query_pending_flows", "dravi_acknowledge_uploaded_flows"}) {
        // Erasing a name without a slot does nothing, so this also works when the group itself was
        // incomplete.
        slots_.erase(name);
      }
    }
    if (id == "provider_v3_mutation") {
      // Written whether or not the group is complete, to show which of the three exports the
      // library has.
      log("[ZuvavOroz] Provider V3 capability (library=" + loadedLibraryLabel().value_or("unknown") +
          " response_validator_exported=" + boolText(hasSlot("dravi_provider_v3_validate_response_v1")) +
          " selector_exported=" + boolText(hasSlot("dravi_provider_v3_select_v2")) +
          " mutation_selector_exported=" + boolText(hasSlot("dravi_provider_v3_select_mutation_v1")) + ")");
    }
  }
}

// A test whose function has no slot returns without a word. Of the three, just the swap test takes
// a capability away; the others write to the log.
void ZuvavOroz::runSelfTests() {
  selfTestInPlaceSwap();
  selfTestSessionTermination();
  selfTestHubrin();
}

// Asks the core to activate an outbound that does not exist. Any non-zero result passes, whatever
// the error text says; zero means that a failed swap could not be told from a real one.
void ZuvavOroz::selfTestInPlaceSwap() {
  auto setActive = slot<int32_t (*)(const char*)>("dravi_set_active_outbound");
  if (!setActive) return;
  std::string sentinel = kSwapSentinel;
  int32_t result = setActive(sentinel.c_str());
  if (result != 0) {
    // Called without a null test because "dravi_last_error" is among the required names that
    // bindAll() keeps.
    std::string error = takeText(slot<char* (*)()>("dravi_last_error")()).value_or("");
    // Folded to lower case, so that both "Not Found" and "OutboundManager" match the search words.
    std::string folded = lower(error);
    if (folded.find("not found") != std::string::npos || folded.find("outboundmanager") != std::string::npos) {
      log("[ZuvavOroz] In-place outbound swap self-test passed: set_active_outbound on unloaded tag returned " +
          std::to_string(result) + " with expected error text");
    } else {
      log("[ZuvavOroz] In-place outbound swap self-test: set_active_outbound returned " + std::to_string(result) +
          " with unexpected error text \"" + error +
          "\" (expected it to mention \"not found\" or \"OutboundManager\"). Capability NOT disabled — return code is the "
          "actual contract; this is a soft warning so kernel team can refresh the contract pin if the message changed.");
    }
    return;
  }
  try {
    // The outcome of this second call is ignored; the slots below are removed either way.
    setActive(nullptr);
  } catch (...) {
  }
  // Both slots go, so a caller that looks for either function finds the swap unavailable.
  slots_.erase("dravi_set_active_outbound");
  slots_.erase("dravi_swap_outbound");
  log(std::string("[ZuvavOroz] In-place outbound swap SELF-TEST FAILED: set_active_outbound(\"") + kSwapSentinel +
      "\") returned 0 (expected non-zero). Disabling in-place swap; node-switch will use disconnect+connect fallback. "
      "File a kernel-side regression report referencing v2.9.1 contract pin #2.");
}

void ZuvavOroz::selfTestSessionTermination() {
  auto terminate = slot<int32_t (*)(const char*)>("dravi_terminate_outbound_sessions");
  if (!terminate) return;
  std::string sentinel = kSessionSentinel;
  int32_t result = terminate(sentinel.c_str());
  // Both -1 and 0 pass. Another value, say 3, gives a log line and the slot stays, unlike in the
  // swap test.
  if (result == -1 || result == 0) {
    log("[ZuvavOroz] Session termination self-test passed: terminate_outbound_sessions on sentinel tag returned " +
        std::to_string(result));
  } else {
    log("[ZuvavOroz] Session termination self-test: terminate_outbound_sessions returned " + std::to_string(result) +
        " for sentinel tag \"" + sentinel +
        "\" (expected -1 pre-engine or 0 no-match). Capability NOT disabled — call-site validation will catch real issues; "
        "this is informational.");
  }
}

void ZuvavOroz::selfTestHubrin() {
  auto listeningPort = slot<int32_t (*)()>("dravi_hubrin_listening_port");
  if (!listeningPort) return;
  int32_t port = listeningPort();
  // Three cases: -1 is not running, 1 to 65535 is a port in use, and the rest, such as 0 or 70000,
  // is unexpected. None of them ends the test.
  if (port == -1) {
    log("[ZuvavOroz] Embedded hubrin self-test passed: listening_port=-1 pre-start (not running)");
  } else if (port < 1 || port > 65535) {
    log("[ZuvavOroz] Embedded hubrin self-test: listening_port returned unexpected value " + std::to_string(port) +
        " (expected -1 not-running OR positive in-range port). Capability NOT disabled — call-site validation will catch "
        "real issues.");
  } else {
    log("[ZuvavOroz] Embedded hubrin self-test: listening_port=" + std::to_string(port) +
        " pre-start (already running from a previous app instance? or ABI returns last-known port instead of -1?). "
        "Capability NOT disabled — production code re-checks after start.");
  }
  std::optional<json> capabilities = queryCapabilities();
  // contains() has to come first: on this non-const object, operator[] would insert a null entry
  // for a missing key.
  if (!capabilities || !capabilities->contains("hubrin") || !(*capabilities)["hubrin"].is_object()) {
    log("[ZuvavOroz] Embedded hubrin: capabilities-JSON hubrin block absent (kernel <v2.10.1 OR dravi_capabilities not "
        "bound). Higher layers will treat as unsupported.");
    return;
  }
  const json& hubrin = (*capabilities)["hubrin"];
  // Comparing as JSON accepts nothing but a real true. A missing key or a text such as "yes" gives
  // false, where a typed read could throw.
  bool running = hubrin.value("running", json()) == true;
  // Here the object is const, and operator[] on a const object requires the key to exist, hence
  // the test.
  const json& reported = hubrin.contains("listening_port") ? hubrin["listening_port"] : json();
  // Read as a double and cut to a whole number, so 1080 and 1080.0 both print "1080"; anything
  // that is not a number prints "null".
  std::string portText = reported.is_number() ? std::to_string(static_cast<int64_t>(reported.get<double>())) : "null";
  log("[ZuvavOroz] Embedded hubrin: capabilities-JSON: embedded_supported=" +
      boolText(hubrin.value("embedded_supported", json()) == true) + " running=" + boolText(running) +
      " listening_port=" + portText);
  // Compares the two sources: running=false agrees with a port of -1 or 0, running=true needs a
  // positive port.
  if (running != (port > 0)) {
    log("[ZuvavOroz] Embedded hubrin: WARN — capabilities-JSON running=" + boolText(running) +
        " but listening_port=" + std::to_string(port) +
        ". Likely a race between two probes; production code re-reads after every start/stop boundary.");
  }
}

// ---------------------------------------------------------------------------------------------
// Call frame

std::optional<std::string> ZuvavOroz::takeRawText(char* text) {
  // A null pointer means the core had no text, which is kept apart from an empty text.
  if (!text) return std::nullopt;
  // Copied first, because the text must not be read after its release. The caller hands the
  // pointer over and must not use or release it again.
  std::string copy(text);
  slot<void (*)(char*)>("dravi_frs")(text);
  return copy;
}

std::optional<std::string> ZuvavOroz::takeText(char* text) {
  std::optional<std::string> copy = takeRawText(text);
  // By now the core's text has been copied and released, so throwing does not leak it.
  if (copy && !isValidUtf8(*copy)) throw FormatException("core returned text that is not valid UTF-8");
  return copy;
}

// None has three causes: a null result, valid JSON that is not an object, such as "[1]", and text
// that cannot be parsed. The last one alone is logged, under the operation's name.
std::optional<json> ZuvavOroz::parseJsonResult(char* result, const std::string& operation) {
  if (!result) return std::nullopt;
  std::string copy(result);
  // Released before parsing, so each way out below is free of the core's memory.
  slot<void (*)(char*)>("dravi_frs")(result);
  try {
    // Thrown to reach the catch below, so bad encoding is logged like bad JSON.
    if (!isValidUtf8(copy)) throw FormatException("not valid UTF-8");
    json value = json::parse(copy);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    log("[ZuvavOroz] " + operation + " parse error: " + e.what());
    return std::nullopt;
  }
}

// The variant for worker threads: it finds the functions through the library it is given and uses
// no slots. Nothing is thrown to the caller; an empty string stands for no error text, a missing
// function or text that is not valid UTF-8.
std::string ZuvavOroz::readWorkerLastError(const NativeLibrary& library) {
  try {
    auto lastError = reinterpret_cast<char* (*)()>(library.find("dravi_last_error"));
    auto release = reinterpret_cast<void (*)(char*)>(library.find("dravi_frs"));
    if (!lastError) return {};
    char* text = lastError();
    if (!text) return {};
    std::string copy(text);
    if (release) release(text);
    return isValidUtf8(copy) ? copy : std::string();
  } catch (...) {
    return {};
  }
}

std::optional<std::string> ZuvavOroz::lastError() {
  ensureInitialized();
  // The text of the last worker call goes first, since the worker read it directly after that
  // call. It is handed out once; the next call asks the core again.
  if (stashedWorkerError_) {
    std::optional<std::string> stashed = std::move(stashedWorkerError_);
    // Moving from an optional leaves it engaged, so without this reset the next call would return
    // a moved-from string.
    stashedWorkerError_.reset();
    return stashed;
  }
  std::optional<std::string> text = takeText(slot<char* (*)()>("dravi_last_error")());
  // An empty text means that there is no error.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

QCoro::Task<NativeCallResult> ZuvavOroz::runWorker(std::vector<std::string> names, std::optional<std::string> argument,
                                                   bool negativeIsFailure) {
  // Requires a loaded library, as the path is read without a test. It is copied here so that the
  // worker has its own.
  std::filesystem::path path = *libraryPath_;
  // Each worker opens the library by its path (the same loaded module) and resolves anew.
  auto work = [path, names, argument, negativeIsFailure]() -> NativeCallResult {
    NativeLibrary library = NativeLibrary::open(path);
    void* entry = nullptr;
    // The names are alternatives in order of preference: the first one the library exports is
    // called, and the call fails just when none is found.
    for (const std::string& name : names) {
      if ((entry = library.find(name.c_str()))) break;
    }
    if (!entry) {
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
      throw StateError("Missing FFI symbol(s): " + list);
    }
    int32_t code = 0;
    // The argument also selects the function's type: one C string or no parameter at all. An empty
    // string is still an argument, so the caller must match the symbol's real signature.
    if (argument) {
      std::string copy = *argument;
      code = reinterpret_cast<int32_t (*)(const char*)>(entry)(copy.c_str());
    } else {
      code = reinterpret_cast<int32_t (*)()>(entry)();
    }
    // A result of 3 is a failure under the plain rule, where anything but zero fails, and a
    // success when just negative values fail.
    bool failed = negativeIsFailure ? code < 0 : code != 0;
    // The error text is read here, on the same thread and before other work can replace it. A
    // successful call brings back an empty text.
    return NativeCallResult{code, failed ? readWorkerLastError(library) : std::string()};
  };
  co_return co_await runOnWorker(std::move(work), "core-call");
}

QCoro::Task<NativeCallResult> ZuvavOroz::workerCall(const char* symbol, std::optional<std::string> argument) {
  std::vector<std::string> names{symbol};
  NativeCallResult result = co_await runWorker(std::move(names), std::move(argument), false);
  // A success also clears the error of an earlier call, so lastError() does not report a text that
  // no longer applies. A failure without text does the same and leaves lastError() to ask the
  // core.
  if (result.error.empty()) {
    stashedWorkerError_.reset();
  } else {
    stashedWorkerError_ = result.error;
  }
  co_return result;
}

}  // namespace kq
