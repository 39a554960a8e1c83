#pragma once
// ZuvavOroz: the process-wide binding of the native core library. It finds the library among the
// candidate folders, opens it by its verified absolute path, binds the required functions and the
// optional groups, runs the self-tests, and offers every core operation inside one call frame:
// direct calls on the UI thread, or one short-lived worker per blocking call whose last error is
// read on that worker.
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/core_signature_gate.h"
#include "client/core/native_library.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/records/core_records.h"

namespace kq {

// Code and last-error text of an int32 worker call (empty text: none).
struct NativeCallResult {
  int64_t code = 0;
  std::string error;
};

// Outcome of a lane batch swap: applied (count), rejected (reason), failed (code) or unsupported.
struct SwapOutboundsResult {
  enum class Kind { applied, rejected, failed, unsupported };
  Kind kind = Kind::unsupported;
  int64_t count = 0;   // applied
  std::string reason;  // rejected
  int64_t code = 0;    // failed

  static SwapOutboundsResult fromCode(int64_t code, const std::string& error);
  std::string kindName() const;
};

// One uploaded flow record the core may forget: its id and the revision that was uploaded.
struct FlowRecordKey {
  std::string flowId;
  uint32_t recordRevision = 0;
};

struct ZuvavOrozSetup {
  std::filesystem::path executableDir;
  std::function<std::optional<std::filesystem::path>()> appSupportDir;  // may be unset or throw
  std::function<void(std::string_view)> log;                           // default: appLog
  std::shared_ptr<CoreSignatureGate> signatureGate;                    // default: systemSignatureGate()
  std::string pinnedSignerThumbprint;                                  // trimmed; empty: warn-only
  Clock* clock = nullptr;                                              // default: Clock::system()
};

class ZuvavOroz {
 public:
  explicit ZuvavOroz(ZuvavOrozSetup setup);
  static ZuvavOroz& instance();

  // --- loading ---
  QCoro::Task<bool> initialize();
  void ensureInitialized() const;
  bool loaded() const { return loaded_; }
  const std::optional<NativeCoreLoadFailure>& loadFailure() const { return loadFailure_; }
  const std::optional<std::filesystem::path>& libraryPath() const { return libraryPath_; }
  std::optional<std::string> loadedLibraryLabel() const;
  std::optional<std::filesystem::path> locateLibrary() const;
  // The engine program the core runs, beside the core library: the loaded library's, else the one
  // a load would take. None when there is no such library or no engine beside it.
  std::optional<std::filesystem::path> enginePath() const;
  // The signature gate: the check on the worker "core-authenticode" (never fails: a broken check
  // is an unverifiable result), and the verdict after the gate's log line is written.
  QCoro::Task<DraviSignatureCheckResult> runSignatureCheck(std::filesystem::path path);
  QCoro::Task<DraviSignatureVerdict> verifyLibrarySignature(std::filesystem::path path);
  bool hasSlot(const std::string& symbol) const { return slots_.count(symbol) > 0; }
  // The optional UDP fail-loud group: its set and its get function are both bound.
  bool udpFailLoudBound() const { return hasSlot("dravi_set_udp_fail_loud") && hasSlot("dravi_get_udp_fail_loud"); }
  bool tunHealthWaitExported() const { return tunHealthWait_; }

  // --- call frame ---
  std::optional<std::string> lastError();
  std::optional<nlohmann::ordered_json> parseJsonResult(char* result, const std::string& operation);
  static std::string readWorkerLastError(const NativeLibrary& library);

  // --- operations ---
  int64_t setup(const std::string& dataDir);
  int64_t setCrashDir(const std::string& dir);
  QCoro::Task<int64_t> start(std::string configJson);
  QCoro::Task<int64_t> stop();
  QCoro::Task<int64_t> reloadRouting(std::string routingJson);
  bool isNativeRunning();
  std::optional<int64_t> lifecycleState();
  std::optional<nlohmann::ordered_json> queryRuntimeStatus();
  std::optional<nlohmann::ordered_json> queryCapabilities();
  std::string coreVersion();
  int64_t totalUploadedBytes();
  int64_t totalDownloadedBytes();
  int64_t setCoreFileLogEnabled(bool enabled);
  int64_t setUdpFailLoud(bool enabled);
  int64_t hubrinStart();
  int64_t hubrinListeningPort();
  int64_t hubrinStop();
  std::optional<nlohmann::ordered_json> probeTun();
  int64_t recoverOrphanedNativeTun();
  std::optional<bool> getTunIpv6LeakGuard();
  int64_t setTunIpv6LeakGuard(bool enabled);
  int64_t swapOutbound(const std::string& outboundJson);
  std::optional<nlohmann::ordered_json> queryEgressTraffic(const std::string& requestJson);
  int64_t kelvoraSubscribe(const std::string& configText);
  // The kelvora feature's status map (its per-relay "arms"); none when unbound, null or not a map.
  std::optional<nlohmann::ordered_json> kelvoraStatus();
  // The status document as the core wrote it, so a poll can skip parsing an unchanged one.
  std::optional<std::string> bundleStatusText();
  // Staging and activation block in the core: each runs on its own worker, whose last error is
  // read there when the code is negative.
  QCoro::Task<NativeCallResult> bundleLoadMany(std::string envelopesJson);
  QCoro::Task<NativeCallResult> bundleActivate(std::string bundleId);
  int64_t bundleSetClientIdentity(const std::string& identityJson);
  int64_t bundleSetSessionKey(const std::string& keyHex);
  int64_t bundleClearRemoteKillSwitch(const std::string& signedState, uint64_t sequence);
  std::optional<std::string> queryPendingFlows(int64_t limit);
  // The older query of the newest closed flows ({"flows": [...]}); none without the function.
  std::optional<std::string> queryRecentFlows(int64_t limit);
  // 1 to 500 records, sent as [{"flow_id", "record_revision"}, ...]; otherwise false without a call.
  bool acknowledgeUploadedFlows(const std::vector<FlowRecordKey>& flows);
  void debugTriggerPanic();
  void debugTriggerSegfault();
  void debugTriggerDivzero();
  QCoro::Task<SwapOutboundsResult> swapOutbounds(std::string batchJson);
  QCoro::Task<int64_t> startNativeTun(std::vector<std::string> bypassIps);
  int64_t startNativeTunAsync(const std::vector<std::string>& bypassIps);
  int64_t nativeTunStartStatus(int64_t taskId);
  void forgetNativeTunStart(int64_t taskId);
  QCoro::Task<int64_t> updateNativeTunBypass(std::vector<std::string> bypassIps);
  // Lane rule set calls only queue work in the core; a slow one is logged.
  std::optional<int64_t> reloadRuleSetInline(const std::string& name, const std::string& entriesJson);
  std::optional<int64_t> reloadRuleSetFile(const std::string& name, const std::string& path, const std::string& key,
                                           const std::string& optionsJson);
  std::optional<std::string> ruleSetStatus(const std::string& name);
  // Transactional egress entry points (JSON in, JSON out, on a worker); absent without the ABI.
  QCoro::Task<std::optional<nlohmann::ordered_json>> callTransactionalJson(std::string entryPoint,
                                                                          std::optional<std::string> request);
  bool hasTransactionalEgressAbi() const;
  bool supportsEgressConnectionSession();

  // Provider V3 decisions of the core (pure functions of their inputs, on the UI thread; the answer
  // check of a large answer also on a worker: it reads only what loading set). Inputs are bounded
  // before the call, and an answer the client cannot use becomes a refusal with its reason.
  nlohmann::ordered_json selectProviderV3Contract(const nlohmann::ordered_json& contract, uint64_t nowUnixSeconds);
  nlohmann::ordered_json selectProviderV3Mutation(const std::string& action, const std::string& mutationsJson);
  nlohmann::ordered_json callProviderV3Validator(const std::string& action, bool fallbackAllowed, int32_t status,
                                                 const std::string& body);
  ProviderV3ResponseDecision validateProviderV3Response(const std::string& action, bool fallbackAllowed, int32_t status,
                                                        const std::string& body);
  // ProviderV3ContractIncompatibility "provider_v3_response_validator_unavailable" unless the core
  // is loaded with its answer check; the detail says why.
  void requireResponseValidator() const;
  // Blocking calls of the API transport, each on a fresh worker that opens the library by its
  // path; nullopt when nothing is loaded or the core lacks the entry point. The request text is
  // handed over in a buffer of its exact size that is zeroed after the call, as it may carry
  // credentials. The check answers 1 verified, 0 wrong signature, -1 malformed.
  QCoro::Task<std::optional<int32_t>> verifyTransportDocument(std::string requestJson);
  // The core's reply text; StateError "API native result missing" when it gives none.
  QCoro::Task<std::optional<std::string>> apiRealityRequest(std::string requestJson);

  static int64_t responseSizeLimit(const std::string& action);

 private:
  QCoro::Task<bool> runLoad(uint64_t id);
  QCoro::Task<bool> loadLibrary();
  void bindAll();
  void probeGroup(const struct OptionalGroup& group);
  void runSelfTests();
  void selfTestInPlaceSwap();
  void selfTestSessionTermination();
  void selfTestHubrin();
  void resetToUnloaded();
  std::optional<std::filesystem::path> searchLibrary(bool logged) const;
  void recordLoadFailure(NativeCoreLoadFailure failure);
  std::string signerPin() const;
  // Warn-only: the check runs beside the load and only its lines come back to the UI thread.
  void startAdvisorySignatureCheck(const std::filesystem::path& path);
  std::string pathForLog(const std::filesystem::path& path) const;
  void log(const std::string& line) const;

  template <typename F>
  F slot(const char* symbol) const {
    auto it = slots_.find(symbol);
    return it == slots_.end() ? nullptr : reinterpret_cast<F>(it->second);
  }
  std::optional<std::string> takeText(char* text);
  // The text freed by the core's allocator, its bytes unchecked.
  std::optional<std::string> takeRawText(char* text);
  QCoro::Task<NativeCallResult> workerCall(const char* symbol, std::optional<std::string> argument);
  // The worker itself: opens the library by path, resolves the first of `names` that is
  // exported, calls it, and reads the last error on that thread when `failed(code)` holds.
  QCoro::Task<NativeCallResult> runWorker(std::vector<std::string> names, std::optional<std::string> argument,
                                          bool negativeIsFailure);
  void reportSlowQueueCall(const char* symbol, std::chrono::steady_clock::time_point started);
  Clock& clock() const { return setup_.clock ? *setup_.clock : Clock::system(); }

  ZuvavOrozSetup setup_;
  NativeLibrary library_;
  std::optional<std::filesystem::path> libraryPath_;
  bool loaded_ = false;
  std::optional<SharedTask<bool>> inFlight_;
  uint64_t loadSequence_ = 0;
  std::optional<NativeCoreLoadFailure> loadFailure_;
  std::optional<std::string> stashedWorkerError_;
  std::map<std::string, void*> slots_;
  bool tunHealthWait_ = false;
  // Expires with this object: late results of an advisory check are then dropped, not logged.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kq
