// Connect-time recovery: a freshly started core gets the device key, the client identity and the
// journal's envelopes again before the connection decides whether a kill switch stops it.
#include <algorithm>

#include "client/bundles/bundle_fetcher.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

QCoro::Task<bool> BundleFetcher::prepareCoreForReplay() {
  const bool keyInstalled = co_await parts_.runtime.installRecoverySessionKey();
  if (!keyInstalled) co_return false;
  if (parts_.runtime.reapplyClientIdentity() != 0) co_return false;
  parts_.runtime.refreshStatus();
  co_return true;
}

QCoro::Task<bool> BundleFetcher::replay(const BundleEnvelope& envelope) {
  std::optional<std::string> bundleId = envelopeBundleId(envelope);
  if (!bundleId) co_return false;
  try {
    nlohmann::ordered_json batch = nlohmann::ordered_json::array({envelope});
    const std::int64_t staged = co_await parts_.runtime.loadMany(batch.dump());
    if (staged < 0) co_return false;
    const std::int64_t rc = co_await parts_.runtime.activate(*bundleId);
    co_return rc == 0;
  } catch (const std::exception& e) {
    appLog("[BundleFetcher] confirmed replay failed: " + errorText(e));
    co_return false;
  }
}

QCoro::Task<bool> BundleFetcher::recoverForConnect() {
  const std::int64_t g = generation_;
  // After a change of account the answer rests on the switch the runtime holds for the new one;
  // nothing learnt under the old scope touches the new scope's journal or cursors.
  const auto superseded = [this, g] { return generation_ != g; };
  std::optional<std::vector<std::string>> kinds;
  if (scopeKey_) kinds = supportedPayloadKinds();
  if (!kinds) co_return !parts_.runtime.killSwitchHeld();

  const bool prepared = co_await prepareCoreForReplay();
  if (superseded()) co_return !parts_.runtime.killSwitchHeld();
  if (!prepared) {
    if (parts_.runtime.killSwitchHeld()) co_return false;
    co_return std::none_of(confirmed_.begin(), confirmed_.end(), isEngagedKillSwitchEnvelope);
  }
  journalCoreKillSwitch();

  const std::set<std::string> supported(kinds->begin(), kinds->end());
  std::vector<BundleEnvelope> snapshot;
  const std::int64_t now = nowUnixSeconds();
  for (const BundleEnvelope& envelope : confirmed_)
    if (isRetainableEnvelope(envelope, now)) snapshot.push_back(envelope);
  for (const BundleEnvelope& envelope : snapshot) {
    std::optional<std::string> kind = envelopeKind(envelope);
    if (!kind || !supported.count(*kind) || isFlagSet(envelope, "journal_only")) continue;
    const bool killSwitch = isEngagedKillSwitchEnvelope(envelope);
    if (killSwitch && parts_.runtime.killSwitchHeld()) continue;
    const bool replayed = co_await replay(envelope);
    if (superseded()) co_return !parts_.runtime.killSwitchHeld();
    if (replayed) continue;
    if (killSwitch) {
      killSwitchResyncPending_ = true;
      continue;
    }
    // The core no longer takes it: the panel sends that kind again from the start.
    std::erase(confirmed_, envelope);
    kindCursors_[*kind] = 0;
    sinceSeq_ = 0;
    if (scopeKey_) writeJournal(confirmed_, "[BundleFetcher] confirmed replay prune failed: ");
  }
  if (killSwitchResyncPending_ || parts_.runtime.killSwitchHeld()) {
    if (!running_) start(false);
    co_await runCycle();
  }
  co_return !parts_.runtime.killSwitchHeld();
}

}  // namespace kq
