/*
 * Connects the bundle runtime and fetcher to the tunnel, the key manager and the core's connect
 * hooks. Two hooks go into the runtime, one to disconnect and one to supply a key; the rest go
 * into the core, so that it can ask about the kill switch, recover bundles and report the chosen
 * node. The lambdas capture nothing and look up the singletons when called, so they see the state
 * of that moment.
 */
#include "client/bundles/wiring/bundles_wiring.h"

#include <memory>

#include "client/account/session/session_data_cache.h"
#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/bundle_runtime.h"
#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_pool.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/key_manager.h"

namespace kq {
namespace {

// A blank user id counts as signed out. Trimming serves only this test; the digest is taken over
// the id as stored.
std::optional<std::string> signedInAccountDigest() {
  std::optional<std::string> account = SessionDataCache::instance().userId();
  if (!account || trimBlank(*account).empty()) return std::nullopt;
  return accountScopeDigest(*account);
}

// Gives the key as lower-case hex, two digits per byte with the high half first, so 0x3f becomes
// "3f". No value means no key could be had.
QCoro::Task<std::optional<std::string>> sessionKeyHex() {
  std::string hex;
  try {
    const Bytes key = co_await KeyManager::instance().currentKey();
    static const char* digits = "0123456789abcdef";
    for (std::uint8_t byte : key) {
      hex.push_back(digits[byte >> 4]);
      hex.push_back(digits[byte & 0x0f]);
    }
  } catch (const std::exception& e) {
    // A standard exception is logged and turned into no value, so the caller can carry on without
    // a key.
    appLog("[Main] sessionKeyHexProvider: master key unavailable (" + errorText(e) + ") — LKG install skipped this cycle");
    co_return std::nullopt;
  }
  // An empty key is reported as no value, so callers never receive an empty string.
  if (hex.empty()) co_return std::nullopt;
  co_return hex;
}

QCoro::Task<PolicyBundleRecovery> recoverPolicyBundle() {
  BundleRuntime& runtime = BundleRuntime::instance();
  runtime.setConnectRecoveryInProgress(true);
  // The destructor clears the flag on every way out, including an exception from the awaited
  // recovery.
  struct Reset {
    BundleRuntime& runtime;
    ~Reset() { runtime.setConnectRecoveryInProgress(false); }
  } reset{runtime};
  const bool mayConnect = co_await BundleFetcher::instance().recoverForConnect();
  PolicyBundleRecovery recovery;
  // Read after the await, because the recovery may have changed the kill switch state.
  recovery.killSwitchEngaged = runtime.killSwitchHeld();
  // A held kill switch also counts as restored, even if the fetcher said no. The caller has to
  // look at killSwitchEngaged to tell a pause from permission to connect.
  recovery.restored = mayConnect || recovery.killSwitchEngaged;
  if (recovery.killSwitchEngaged) {
    const std::optional<KillSwitchPolicy>& policy = runtime.currentStatus().killSwitchPolicy;
    if (policy) recovery.pausedMessage = policy->userMessage;
  }
  co_return recovery;
}

}  // namespace

void installBundleDisconnectHook() {
  BundleRuntime::instance().setDisconnectHandler([]() -> QCoro::Task<void> {
    // Awaited to the end, but its bool is dropped because the handler's type returns nothing.
    QCoro::Task<bool> disconnecting = Tunnel::instance().disconnect();
    (void)co_await std::move(disconnecting);
  });
}

void installBundleSessionKeyProvider() { BundleRuntime::instance().setSessionKeyProvider(sessionKeyHex); }

void wireBundles() {
  installBundleDisconnectHook();
  installBundleSessionKeyProvider();

  MirdCoreHooks& hooks = MirdCore::instance().hooks();
  hooks.servicePaused = []() -> std::optional<bool> {
    BundleRuntime& bundles = BundleRuntime::instance();
    // Without a runtime the answer is unknown, which is kept apart from "not paused".
    if (!bundles.hasBundleRuntime()) return std::nullopt;
    return bundles.refreshStatus().killSwitchEngaged;
  };
  hooks.remoteKillSwitchEngaged = [] {
    const BundleStatus& status = BundleRuntime::instance().currentStatus();
    // The flag alone is not enough: a policy with a non-blank switch id must be present as well.
    return status.killSwitchEngaged && status.killSwitchPolicy && !trimBlank(status.killSwitchPolicy->switchId).empty();
  };
  hooks.kickPolicyBundlesAfterConnect = []() -> QCoro::Task<void> {
    // The hook completes as soon as this call returns and does not wait for any fetch result.
    BundleFetcher::instance().kickAfterConnect();
    co_return;
  };
  // An existing object is kept, so stages set elsewhere survive; only the three assigned below are
  // replaced.
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->updateBundleIdentity = [](const ServerNode& node) {
    // No e-mail is sent: the empty text clears it.
    BundleRuntime::instance().updateClientIdentity(AirportService::instance().airportId(), signedInAccountDigest(),
                                                   std::string(), node.server() + ":" + std::to_string(node.port()));
  };
  hooks.connectStages->recoverPolicyBundle = recoverPolicyBundle;
  hooks.connectStages->bundleKillSwitchHeld = [] { return BundleRuntime::instance().killSwitchHeld(); };
}

}  // namespace kq
