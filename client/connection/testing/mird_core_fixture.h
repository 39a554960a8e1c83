#pragma once
// A connection service over one of the scripted cores, on a fake clock, with recording
// collaborators: its log lines, crash reports, recovery telemetry and system proxy calls.
#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection/connectivity.h"
#include "client/connection/mird_core.h"
#include "client/core/testing/core_variant.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/shared_task.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

// System proxy operations that record what they were asked; restore fails while `failRestore`
// (or with `restoreFailure`).
class RecordingProxyOps : public SystemProxyOps {
 public:
  void clearCapturedProxyEntries() override { calls.push_back("clear"); }
  QCoro::Task<void> captureDesktopProxyState(LocalProxyListeners) override {
    calls.push_back("capture");
    co_return;
  }
  QCoro::Task<bool> recoverDesktopProxyState() override {
    calls.push_back("recover");
    if (restoreFailure) std::rethrow_exception(restoreFailure);
    if (failRestore) throw SystemProxyException("restore failed");
    co_return false;
  }
  QCoro::Task<void> setPlatformRoute(bool enable, LocalProxyListeners listeners,
                                     ApplyCancellation cancellation) override {
    calls.push_back(enable ? "apply" : "release");
    lastListeners = listeners;
    if (enable) applyCancellation = cancellation;
    if (enable && hangApply) {
      auto wait = hangApply->future();
      co_await wait;
    }
  }
  QCoro::Task<void> writeLegacyProxyOwner(LocalProxyListeners) override {
    calls.push_back("owner");
    co_return;
  }
  QCoro::Task<SystemProxyObservation> observeSystemProxy() override {
    calls.push_back("observe");
    co_return observation;
  }
  std::vector<std::string> calls;
  SystemProxyObservation observation = SystemProxyObservation::healthy;
  bool failRestore = false;
  std::exception_ptr restoreFailure;  // thrown by the restore in place of the plain failure
  std::optional<Completer<void>> hangApply;  // an apply waits until it is completed
  LocalProxyListeners lastListeners;           // of the last apply or release
  std::optional<ApplyCancellation> applyCancellation;  // the last apply's
};

struct TelemetryRecord {
  json details;
  std::string kind;
  std::string message;
};

class MirdCoreFixture : public ::testing::Test {
 protected:
  // variant: a scripted core name ("scripted", "scripted_nolifecycle") or "none" (no library).
  MirdCore& make(const std::string& variant = "scripted") {
    variant_ = std::make_unique<CoreVariant>(variant);
    if (variant != "none") {
      EXPECT_TRUE(test::waitFor(variant_->core().initialize()));
      script<void (*)()>("fake_script_reset")();
    }
    MirdCoreSetup setup;
    setup.init.core = &variant_->core();
    setup.init.clock = &clock;
    setup.init.log = [this](std::string_view line) { lines.emplace_back(line); };
    // The egress journal (and anything else under the app's data) stays in the test's folder.
    setup.init.appSupportDir = [this] { return appData.path(); };
    setup.systemProxyOps = proxyOps ? proxyOps : proxy;
    setup.bridge.sessionActive = [] { return true; };  // a debug-log session, so the bridge copies
    setup.bridge.sessionEpoch = [] { return std::uint64_t{1}; };
    setup.crashReport = &crashes;
    setup.platformName = "Linux";
    setup.registerSessionSummary = false;
    setup.random = [](std::uint64_t max) { return max; };  // every jittered wait is its full length
    setup.hooks.scheduleLateLanePoolCheck = [this] { ++latePoolChecks; };
    setup.hooks.enableSocksProxySetting = [this] { return socksEnabled; };
    setup.hooks.storedTunnelMode = [this] { return storedMode; };
    setup.hooks.setLastUsedNode = [this](std::string name) -> QCoro::Task<bool> {
      lastUsedNodes.push_back(std::move(name));
      co_return true;
    };
    setup.hooks.runLivenessProbe = [this] { ++livenessProbes; };
    setup.hooks.detectUnexpectedStop = [this](const std::string& trigger, const std::optional<std::string>& error, bool) {
      unexpectedStops.push_back({trigger, error});
    };
    // The worker is not started: tests hand the notifier its messages themselves.
    setup.tunNotifierSpawn = [this](const std::filesystem::path&, TunHealthMessageSender, TunHealthExitSender) {
      ++notifierSpawns;
    };
    setup.portEnvironment.clock = &clock;
    if (connectivity) setup.connectivity = connectivity;
    setup.hooks.reportRecoveryTelemetry = [this](const json& details, const std::string& kind, const std::string& message) {
      telemetry.push_back({details, kind, message});
    };
    if (transportsHang) {
      setup.hooks.closeHubrinTransports = [this]() -> QCoro::Task<void> {
        auto wait = transportsHang->future();
        co_await wait;
      };
    }
    if (moreHooks) moreHooks(setup.hooks);
    mird_ = std::make_unique<MirdCore>(std::move(setup));
    mird_->session.isInitialized = variant != "none";
    return *mird_;
  }

  // A hook of the scripted core, from the module the binding loaded.
  template <typename F>
  F script(const char* name) {
    void* handle = dlopen(variant_->core().libraryPath()->c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto fn = reinterpret_cast<F>(dlsym(handle, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  void endCode(int code) { script<void (*)(int)>("fake_script_end_code")(code); }
  void lifecycle(int state) { script<void (*)(int)>("fake_script_lifecycle")(state); }
  void engine(int state, bool endStops = true) { script<void (*)(int, int)>("fake_script_engine_state")(state, endStops); }
  void holdEnd(bool hold) { script<void (*)(int)>("fake_script_hold_end")(hold); }
  int endCalls() { return script<int (*)()>("fake_script_end_calls")(); }
  int endWaiting() { return script<int (*)()>("fake_script_end_waiting")(); }
  void lastError(const char* text) { script<void (*)(const char*)>("fake_script_last_error")(text); }
  void runtimeStatus(const char* json) { script<void (*)(const char*)>("fake_script_runtime_status")(json); }

  // Waits (in real time, for the worker) until no cleanup or native stop runs.
  bool settled() {
    return test::waitUntil([this] { return !mird_->cleanup.cleanupTask.running() && !mird_->cleanup.stopTask.running(); });
  }

  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  void TearDown() override {
    // A held stop must not outlive the test.
    if (variant_ && variant_->core().loaded()) script<void (*)(int)>("fake_script_hold_end")(0);
    if (mird_) settled();
  }

  FakeClock clock;
  TempDir appData;
  std::vector<std::string> lastUsedNodes;  // what the manager stored as the last-used node
  std::vector<std::string> lines;
  RecordingCrashReport crashes;
  std::shared_ptr<RecordingProxyOps> proxy = std::make_shared<RecordingProxyOps>();
  std::shared_ptr<SystemProxyOps> proxyOps;  // set before make(): used in place of `proxy`
  std::vector<TelemetryRecord> telemetry;
  int latePoolChecks = 0;
  bool socksEnabled = true;
  TunnelMode storedMode = TunnelMode::systemProxy;
  int livenessProbes = 0;
  int notifierSpawns = 0;
  Connectivity* connectivity = nullptr;  // set before make(); default the system's
  struct UnexpectedStop {
    std::string trigger;
    std::optional<std::string> error;
  };
  std::vector<UnexpectedStop> unexpectedStops;
  std::optional<Completer<void>> transportsHang;  // set before make(): closing the transports hangs
  std::function<void(MirdCoreHooks&)> moreHooks;  // set before make(): the test's own hooks

 private:
  std::unique_ptr<CoreVariant> variant_;
  std::unique_ptr<MirdCore> mird_;
};

// A compact stand-in core document: SOCKS and HTTP listeners on loopback, everything direct.
inline nlohmann::ordered_json directListenersConfig(int socksPort, int httpPort) {
  using json = nlohmann::ordered_json;
  const json sniffing = {{"e", true}, {"dov", {"http", "tls"}}};
  return {{"L", {{"lv", "warning"}}},
          {"D", {{"sv", {"localhost"}}}},
          {"I",
           {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}, {"sf", sniffing}},
            {{"t", "b2"}, {"p", httpPort}, {"l", "127.0.0.1"}, {"c", "b2"}, {"s", json::object()}, {"sf", sniffing}}}},
          {"O", {{{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "d0"}}}}}},
          {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}}};
}

}  // namespace kq::test
