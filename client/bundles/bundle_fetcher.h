#pragma once
// BundleFetcher keeps the core's bundle runtime supplied with the envelopes the panel publishes for
// the signed-in account: bound to an auth scope and started, it fetches every 300 s, applies the
// panel's authoritative kill-switch verdict first, stages the whole batch in one load, activates
// envelope by envelope, then journals what was confirmed and advances the per-kind cursors. A
// failed request backs off with full jitter up to an hour. Every result that waited is fenced by
// the scope generation. It also replays the journal into a freshly started core at connect time.
// One per process; UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/bundles/bundle_fetch_protocol.h"
#include "client/bundles/bundle_runtime.h"
#include "client/bundles/confirmed_envelope_journal.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/single_flight.h"

namespace kq {

class PreferencesStore;

// Sends the fetch action; the panel's data object comes back (ActionClient::query in the app).
struct BundleFetchApi {
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)> query;
};

struct BundleFetcherParts {
  BundleRuntime& runtime;
  BundleCoreCalls& core;
  BundleFetchApi api;
  PreferencesStore& preferences;
  ConfirmedEnvelopeJournal journal;
  Clock& clock;
  RandomSource random;         // jitter only; seeded per process so clients do not retry in step
  std::string buildChannel;    // the build setting
  // The account scope digest of an account id (the "user" scope names either).
  std::function<std::string(std::string_view accountId)> accountScopeDigest;
};

class BundleFetcher {
 public:
  static constexpr std::chrono::seconds kInterval{300};
  static constexpr std::chrono::seconds kBackoffBase{60};
  static constexpr std::chrono::seconds kBackoffCap{3600};

  explicit BundleFetcher(BundleFetcherParts parts);
  BundleFetcher(const BundleFetcher&) = delete;
  BundleFetcher& operator=(const BundleFetcher&) = delete;
  static BundleFetcher& instance();

  // --- capability ---
  std::optional<nlohmann::ordered_json> bundleRuntimeCapability();
  std::optional<std::vector<std::string>> supportedPayloadKinds();
  bool offlineRemoteClearSupported();

  // --- loop ---
  void start(bool fetchImmediately = true);
  void stop();
  QCoro::Task<void> runCycle();
  bool kickAfterConnect();
  // The ceiling for `consecutiveFailures` failures in a row: 60 s doubling up to 3600 s.
  static std::chrono::microseconds backoffCeiling(std::int64_t consecutiveFailures);

  // --- scope ---
  bool setAuthScope(std::string_view airportId, std::string_view accountDigest);
  void clearScope();

  // --- cursors and journal ---
  KindCursors requestCursors(const std::vector<std::string>& kinds);
  static std::int64_t minKindCursor(const KindCursors& cursors, const std::vector<std::string>& kinds);
  void persistCursors(const BundleFetchResponse& response, std::int64_t generation,
                      const std::vector<std::string>& kinds, const std::string& reason, KindCursors requestCursors,
                      const KindCursors& holds = {});
  QCoro::Task<void> restoreCursor();
  void restoreKindCursors(const KindCursors& restored);
  void restoreSinceSeq(std::int64_t value);
  void compactJournalForLogout();

  // --- kill switches ---
  QCoro::Task<bool> applyRemoteClear(const BundleFetchResponse& response, std::int64_t generation);
  void journalCoreKillSwitch();
  // True, false, or none when the scope is unknown here.
  std::optional<bool> scopeMatches(const KillSwitchRef& ref) const;

  // --- connect ---
  QCoro::Task<bool> recoverForConnect();

  // --- state, as tests and the status screen read it ---
  bool running() const { return running_; }
  const std::optional<std::string>& scopeKey() const { return scopeKey_; }
  std::int64_t sinceSeq() const { return sinceSeq_; }
  const KindCursors& kindCursors() const { return kindCursors_; }
  const std::vector<BundleEnvelope>& confirmedEnvelopes() const { return confirmed_; }
  bool killSwitchResyncPending() const { return killSwitchResyncPending_; }
  std::int64_t generation() const { return generation_; }
  std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
  bool timerArmed() const { return timer_.active(); }

 private:
  QCoro::Task<void> tick();
  QCoro::Task<void> activateBatch(const BundleFetchResponse& response, std::int64_t g,
                                  const std::vector<std::string>& kinds, const KindCursors& requestCursors,
                                  std::int64_t staged);
  void emptyResponseStep(const BundleFetchResponse& response, const std::vector<std::string>& kinds,
                         const KindCursors& requestCursors);
  // False when the write failed (logged with `failureLine`).
  bool writeJournal(const std::vector<BundleEnvelope>& envelopes, const char* failureLine);
  void rearmPeriodic();
  void scheduleRetry(std::chrono::microseconds delay);
  void resetScope(std::optional<std::string> scopeKey, std::optional<std::string> accountDigest,
                  std::optional<std::string> airportId);
  std::optional<std::string> scopedPreferenceKey(const char* base) const;
  bool journalHasEngagedSwitch(const KillSwitchRef& ref) const;
  void journalOwnerKillSwitch(const KillSwitchRef& owner, const std::set<std::string>& scopes);
  void applyLocalClear(const KillSwitchRef& ref);
  void dropKillSwitchEnvelopes();
  QCoro::Task<bool> prepareCoreForReplay();
  QCoro::Task<bool> replay(const BundleEnvelope& envelope);
  std::int64_t nowUnixSeconds() const;

  BundleFetcherParts parts_;
  std::vector<BundleEnvelope> confirmed_;
  bool killSwitchResyncPending_ = false;
  TimerHandle timer_;
  bool running_ = false;
  std::int64_t sinceSeq_ = 0;
  KindCursors kindCursors_;
  std::optional<std::string> scopeKey_;
  std::optional<std::string> accountDigest_;
  std::optional<std::string> airportId_;
  std::int64_t generation_ = 0;
  std::int64_t consecutiveFailures_ = 0;
  std::int64_t attempts_ = 0;
  std::int64_t successes_ = 0;
  std::int64_t failures_ = 0;
  std::int64_t stagedTotal_ = 0;
  std::int64_t activationsAttempted_ = 0;
  std::int64_t activationsSucceeded_ = 0;
  SingleFlightTask<void> inFlightCycle_;
  bool initialCycleScheduled_ = false;
  std::uint64_t cycleStarts_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kq
