/*
 * Binds the bundle runtime and its fetcher to one airport and account at sign-in and releases them
 * at sign-out. The start sets the runtime's identity, then the fetcher's scope, restores the
 * cursor and only then starts the loop; the end stops the loop and compacts the journal before it
 * clears scope and identity.
 */
#include "client/bundles/bundle_scope.h"

#include "client/bundles/bundle_fetcher.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

QCoro::Task<void> startBundleRuntimeScope(BundleRuntime& runtime, BundleFetcher& fetcher, std::string airportId,
                                          std::optional<std::string> accountDigest,
                                          std::function<bool()> logoutInProgress) {
  if (!accountDigest || trimBlank(*accountDigest).empty() || trimBlank(airportId).empty()) {
    appLog("[AuthGate] Bundle runtime scope unavailable: authenticated account or airport is missing");
    co_return;
  }
  try {
    runtime.updateClientIdentity(airportId, *accountDigest, std::nullopt);
    if (!fetcher.setAuthScope(airportId, *accountDigest)) co_return;
    co_await fetcher.restoreCursor();
    // The restore can suspend, so a sign-out may have run meanwhile: a raised flag or a cleared
    // scope leaves the loop unstarted.
    if ((logoutInProgress && logoutInProgress()) || !fetcher.scopeKey()) co_return;
    // The runtime is a parameter, not a capture: a coroutine keeps its parameters in its own
    // frame, while captures would die with the lambda.
    auto install = [](BundleRuntime& bundles) -> QCoro::Task<void> { co_await bundles.installRecoverySessionKey(); };
    spawnDetached(install(runtime), "bundle session key");
    fetcher.start();
  } catch (const std::exception& e) {
    appLog("[AuthGate] Failed to initialize authenticated bundle runtime (non-fatal): " + errorText(e));
  }
}

void endBundleRuntimeScope(BundleRuntime& runtime, BundleFetcher& fetcher) {
  try {
    fetcher.stop();
    fetcher.compactJournalForLogout();
  } catch (const std::exception& e) {
    appLog("[AuthGate] Policy bundle journal compaction failed during logout: " + errorText(e));
  }
  fetcher.clearScope();
  runtime.clearClientIdentity();
}

}  // namespace kq
