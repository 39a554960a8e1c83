// The fetcher's kill-switch handling: holding every engaged switch in the journal, and releasing
// one only on the panel's authoritative verdict through the core's ownership-checked clear.
#include <algorithm>

#include "client/bundles/bundle_fetcher.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Takes out engaged switches only, while dropKillSwitchEnvelopes removes the whole kind.
std::vector<BundleEnvelope> withoutEngagedKillSwitches(const std::vector<BundleEnvelope>& envelopes) {
  std::vector<BundleEnvelope> kept;
  for (const BundleEnvelope& envelope : envelopes)
    if (!isEngagedKillSwitchEnvelope(envelope)) kept.push_back(envelope);
  return kept;
}

}  // namespace

// None means a scope name not known here, which applyRemoteClear takes neither as a match nor as a
// mismatch. The explicit test of scopeValue matters, because two empty optionals would compare
// equal.
std::optional<bool> BundleFetcher::scopeMatches(const KillSwitchRef& ref) const {
  if (ref.scope == "global") return true;
  if (ref.scope == "airport") return ref.scopeValue && ref.scopeValue == airportId_;
  if (ref.scope == "user") {
    if (!ref.scopeValue || !accountDigest_) return false;
    return *ref.scopeValue == *accountDigest_ || parts_.accountScopeDigest(*ref.scopeValue) == *accountDigest_;
  }
  if (ref.scope == "node") return ref.scopeValue && ref.scopeValue == parts_.runtime.nodeId();
  return std::nullopt;
}

// The sequence has to agree as well: a journaled ks at 5 does not vouch for a held ks at 4.
bool BundleFetcher::journalHasEngagedSwitch(const KillSwitchRef& ref) const {
  return std::any_of(confirmed_.begin(), confirmed_.end(), [&](const BundleEnvelope& envelope) {
    return isEngagedKillSwitchEnvelope(envelope) && envelopeBundleId(envelope) == ref.switchId &&
           envelopeSequence(envelope) == ref.sequence;
  });
}

void BundleFetcher::journalCoreKillSwitch() {
  std::optional<KillSwitchRef> held = parts_.runtime.engagedKillSwitchRef();
  // A switch already journaled keeps its envelope. Replacing it with a journal-only one would stop
  // recoverForConnect from replaying it.
  if (!scopeKey_ || !held || journalHasEngagedSwitch(*held)) return;
  confirmed_ = withoutEngagedKillSwitches(confirmed_);
  confirmed_.push_back(journalOnlyKillSwitchEnvelope(held->switchId, held->sequence, held->scope, std::nullopt));
  writeJournal(confirmed_, "[BundleFetcher] kernel policy journal write failed: ");
}

void BundleFetcher::journalOwnerKillSwitch(const KillSwitchRef& owner, const std::set<std::string>& scopes) {
  if (!scopeKey_ || !scopes.count(owner.scope)) return;
  BundleEnvelope envelope = journalOnlyKillSwitchEnvelope(owner.switchId, owner.sequence, owner.scope, owner.scopeValue);
  std::vector<BundleEnvelope> next = withoutEngagedKillSwitches(confirmed_);
  next.push_back(envelope);
  // Written to disk before memory and runtime change, so a failed write leaves both as they were.
  if (!writeJournal(next, "[BundleFetcher] durable owner journal write failed: ")) return;
  confirmed_ = std::move(next);
  parts_.runtime.applyJournaledKillSwitch(envelope);
}

void BundleFetcher::applyLocalClear(const KillSwitchRef& ref) {
  if (!journalHasEngagedSwitch(ref)) return;
  parts_.runtime.forceReleaseKillSwitch(ref.switchId, ref.sequence);
  dropKillSwitchEnvelopes();
}

void BundleFetcher::dropKillSwitchEnvelopes() {
  if (!scopeKey_) return;
  std::erase_if(confirmed_, [](const BundleEnvelope& envelope) { return envelopeKind(envelope) == kKillSwitchKind; });
  writeJournal(confirmed_, "[BundleFetcher] cleared journal write failed: ");
}

// True when there was nothing to clear or the switch was released, false when it stays or the
// scope changed meanwhile.
QCoro::Task<bool> BundleFetcher::applyRemoteClear(const BundleFetchResponse& response, std::int64_t g) {
  const std::optional<KillSwitchState>& verdict = response.killSwitchState;
  const std::optional<KillSwitchRef> held = parts_.runtime.engagedKillSwitchRef();
  // An "off" verdict says nothing about a scope the panel did not evaluate, so a switch held there
  // is left alone.
  if (!verdict || verdict->engaged || !held || !verdict->evaluatedScopes.count(held->scope)) co_return true;
  if (!offlineRemoteClearSupported() && !parts_.runtime.isCoreRuntimeRunning()) {
    appLog("[BundleFetcher] remote clear requires a newer kernel");
    parts_.runtime.markRemoteClearBlocked();
    co_return false;
  }
  const bool keyInstalled = co_await parts_.runtime.installRecoverySessionKey();
  // The wait for the key is where a sign-out or a stop can slip in, and clearing then would act
  // for the wrong account.
  if (!keyInstalled || generation_ != g || !running_) co_return false;
  std::int64_t rc = 0;
  try {
    rc = parts_.runtime.clearRemoteKillSwitch(held->switchId, held->sequence);
  } catch (const std::exception& e) {
    appLog("[BundleFetcher] authoritative remote kill-switch clear threw: " + errorText(e));
    co_return false;
  }
  if (generation_ != g || !running_) {
    appLog("[BundleFetcher] discarded kill-switch clear from superseded auth scope");
    co_return false;
  }
  // With 0 the core cleared the switch. With 2 it held none, so the release also needs the same
  // switch and sequence in the journal: held at 4 but journaled at 5 returns false.
  if (rc == 0 || rc == 2) {
    appLog("[BundleFetcher] remote kill switch cleared by signed server state");
    if (rc == 0) {
      dropKillSwitchEnvelopes();
      co_return true;
    }
    if (!journalHasEngagedSwitch(*held)) co_return false;
    applyLocalClear(*held);
    co_return true;
  }
  // With 1 and a stopped core, the error text may name another switch as the owner. If that one
  // concerns a different node or account, the local hold can go.
  if (rc == 1 && !parts_.runtime.isCoreRuntimeRunning()) {
    std::optional<KillSwitchRef> owner = ownerRecordFromLastError(parts_.runtime.lastClearError());
    if (owner && verdict->evaluatedScopes.count(owner->scope)) {
      std::optional<bool> concerns = scopeMatches(*owner);
      // Compared with false explicitly: an empty optional equals neither false nor true, so an
      // unknown scope falls through to the rejection.
      if (concerns == false) {
        if (!journalHasEngagedSwitch(*held)) co_return false;
        applyLocalClear(*held);
        co_return true;
      }
      // The owner's switch applies here, so it takes the place of the held one in journal and
      // runtime, and the result is still false.
      if (concerns == true) journalOwnerKillSwitch(*owner, verdict->evaluatedScopes);
    }
  }
  appLog("[BundleFetcher] authoritative remote kill-switch clear rejected: rc=" + std::to_string(rc));
  co_return false;
}

}  // namespace kq
