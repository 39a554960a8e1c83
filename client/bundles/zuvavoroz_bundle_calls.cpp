/*
 * Forwards the bundle runtime's calls to the core binding and keeps no state of its own. The two
 * has-function probes look at the core's symbol slots, while capabilities, statusText and
 * clearRemoteKillSwitch first check that the core is loaded and answer nullopt or a code when it
 * is not. The remaining calls go straight to the binding. The two coroutines wait for the core and
 * turn its NativeCallResult into a BundleCallResult.
 */
#include "client/bundles/zuvavoroz_bundle_calls.h"

#include "client/core/zuvavoroz.h"

namespace kq {
namespace {

// The session key function is not in this group: hasSessionKeyFunction asks for it separately, so
// a core without it still has its bundle functions.
constexpr const char* kBundleGroup[] = {"dravi_bundle_load_many",       "dravi_bundle_activate",
                                        "dravi_bundle_status",          "dravi_bundle_set_kill_switch",
                                        "dravi_bundle_clear_kill_switch", "dravi_bundle_get_capability",
                                        "dravi_bundle_set_client_identity"};

}  // namespace

ZuvavOrozBundleCalls& ZuvavOrozBundleCalls::instance() {
  // Allocated once and never deleted, so the reference stays valid while other statics are
  // destroyed at exit.
  static auto* calls = new ZuvavOrozBundleCalls(ZuvavOroz::instance());
  return *calls;
}

bool ZuvavOrozBundleCalls::hasBundleFunctions() const {
  if (!core_.loaded()) return false;
  // One missing slot out of the seven is enough for false.
  for (const char* symbol : kBundleGroup)
    if (!core_.hasSlot(symbol)) return false;
  return true;
}

bool ZuvavOrozBundleCalls::hasSessionKeyFunction() const {
  return core_.loaded() && core_.hasSlot("dravi_bundle_set_session_key");
}

bool ZuvavOrozBundleCalls::hasLibraryPath() const { return core_.libraryPath().has_value(); }

std::optional<nlohmann::ordered_json> ZuvavOrozBundleCalls::capabilities() {
  if (!core_.loaded()) return std::nullopt;
  return core_.queryCapabilities();
}

std::optional<std::string> ZuvavOrozBundleCalls::statusText() {
  if (!core_.loaded()) return std::nullopt;
  return core_.bundleStatusText();
}

std::string ZuvavOrozBundleCalls::coreVersion() { return core_.coreVersion(); }

std::optional<std::string> ZuvavOrozBundleCalls::lastError() { return core_.lastError(); }

QCoro::Task<BundleCallResult> ZuvavOrozBundleCalls::loadMany(std::string envelopesJson) {
  // The text is held by value in the coroutine's frame, so the caller's string may go away while
  // the call is suspended.
  NativeCallResult result = co_await core_.bundleLoadMany(std::move(envelopesJson));
  co_return BundleCallResult{result.code, result.error};
}

QCoro::Task<BundleCallResult> ZuvavOrozBundleCalls::activate(std::string bundleId) {
  NativeCallResult result = co_await core_.bundleActivate(std::move(bundleId));
  co_return BundleCallResult{result.code, result.error};
}

std::int64_t ZuvavOrozBundleCalls::setSessionKey(const std::string& keyHex) { return core_.bundleSetSessionKey(keyHex); }

std::int64_t ZuvavOrozBundleCalls::setClientIdentity(const std::string& identityJson) {
  return core_.bundleSetClientIdentity(identityJson);
}

std::int64_t ZuvavOrozBundleCalls::clearRemoteKillSwitch(const std::string& switchId, std::uint64_t sequence) {
  // A core that is not loaded is reported with a code, as the return type has no empty value.
  if (!core_.loaded()) return kBundleFunctionsMissing;
  return core_.bundleClearRemoteKillSwitch(switchId, sequence);
}

}  // namespace kq
