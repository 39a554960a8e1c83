// The fetcher's durable state: per-kind cursors in the preferences store and the confirmed
// journal, restored when a scope is bound and compacted at sign-out.
#include <algorithm>

#include "client/bundles/bundle_fetcher.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Both are base names: scopedPreferenceKey appends "." and the scope key, so each account scope
// has its own entries. The first holds a JSON object of kind to sequence, the second a single
// integer.
constexpr const char* kKindCursorsKey = "bundle_runtime_since_sequence_v1";
constexpr const char* kSinceSeqKey = "bundle_runtime_since_seq";

// Keeps the order of first appearance and drops blanks: {" a ", "a", ""} gives {"a"}.
std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const std::string& kind : kinds) {
    std::string trimmed(trimBlank(kind));
    if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  }
  return out;
}

// Moves a cursor up only: 5 raised with 3 stays 5. A kind not seen before is entered with any
// value, 0 included.
void raise(KindCursors& cursors, const std::string& kind, std::int64_t value) {
  auto it = cursors.find(kind);
  if (it == cursors.end()) {
    cursors[kind] = value;
  } else if (it->second < value) {
    it->second = value;
  }
}

}  // namespace

std::optional<std::string> BundleFetcher::scopedPreferenceKey(const char* base) const {
  if (!scopeKey_) return std::nullopt;
  return std::string(base) + "." + *scopeKey_;
}

// Also writes to kindCursors_: a requested kind without a cursor is entered at 0, so the next
// persist stores it too. A negative cursor is sent as 0 but left as it stands.
KindCursors BundleFetcher::requestCursors(const std::vector<std::string>& requested) {
  const std::vector<std::string> kinds = uniqueTrimmed(requested);
  // A single cursor of an older panel moves onto the one kind it can have meant.
  if (kindCursors_.empty() && kinds.size() == 1 && sinceSeq_ > 0) kindCursors_[kinds.front()] = sinceSeq_;
  KindCursors cursors;
  for (const std::string& kind : kinds) {
    auto it = kindCursors_.find(kind);
    std::int64_t value = it == kindCursors_.end() ? 0 : std::max<std::int64_t>(it->second, 0);
    if (it == kindCursors_.end()) kindCursors_[kind] = value;
    cursors[kind] = value;
  }
  return cursors;
}

// A kind without a cursor counts as 0, so it pulls the result down: {a:5, b:3} gives 3 for a and
// b, but 0 once c is asked for as well. No usable kind gives 0.
std::int64_t BundleFetcher::minKindCursor(const KindCursors& cursors, const std::vector<std::string>& kinds) {
  std::optional<std::int64_t> lowest;
  for (const std::string& raw : kinds) {
    std::string kind(trimBlank(raw));
    if (kind.empty()) continue;
    auto it = cursors.find(kind);
    std::int64_t value = it == cursors.end() ? 0 : it->second;
    lowest = lowest ? std::min(*lowest, value) : value;
  }
  return lowest.value_or(0);
}

// Each requested kind moves to the highest of its request cursor, the panel's next cursor and the
// sequences in the batch, unless a hold caps it. With a request at 2, envelopes 5, 6 and 7 and a
// hold at 5, the cursor is raised to 7 and then set back to 5.
void BundleFetcher::persistCursors(const BundleFetchResponse& response, std::int64_t generation,
                                   const std::vector<std::string>& kinds, const std::string& reason,
                                   KindCursors requestCursors, const KindCursors& holds) {
  // An answer fetched under an earlier scope must not move the cursors of the account bound now.
  if (generation != generation_) return;
  const std::set<std::string> requested(kinds.begin(), kinds.end());
  KindCursors next = requestCursors;
  for (const std::string& kind : kinds) {
    auto it = response.nextSinceSequence.find(kind);
    if (it != response.nextSinceSequence.end() && it->second >= 0) raise(next, kind, it->second);
  }
  for (const BundleEnvelope& envelope : response.envelopes) {
    std::optional<std::string> kind = envelopeKind(envelope);
    std::optional<std::int64_t> sequence = envelopeSequence(envelope);
    if (kind && requested.count(*kind) && sequence && *sequence >= 0) raise(next, *kind, *sequence);
  }
  // This single number names no kind, so it can be credited only when exactly one was requested.
  if (kinds.size() == 1 && response.nextSinceSeq >= 0) raise(next, kinds.front(), response.nextSinceSeq);
  // A held kind never moves past its last confirmed sequence.
  for (const auto& [kind, hold] : holds) {
    if (!requested.count(kind)) continue;
    auto request = requestCursors.find(kind);
    // A plain assignment, because raise could not take back what the envelopes above added. The
    // request cursor is the floor, so a hold cannot rewind below what was already asked for.
    next[kind] = std::max(hold, request == requestCursors.end() ? 0 : request->second);
  }
  for (const auto& [kind, cursor] : next) kindCursors_[kind] = cursor;
  // Without kinds the single cursor only moves forward. With kinds it is the lowest of them, so it
  // skips nothing for the kind furthest behind.
  if (kinds.empty()) {
    if (response.nextSinceSeq >= sinceSeq_) sinceSeq_ = response.nextSinceSeq;
  } else {
    sinceSeq_ = minKindCursor(next, kinds);
  }
  // The cursors in memory have already moved. A failed write is logged and they stand for the rest
  // of this run.
  try {
    std::optional<std::string> cursorsKey = scopedPreferenceKey(kKindCursorsKey);
    std::optional<std::string> sinceKey = scopedPreferenceKey(kSinceSeqKey);
    if (!cursorsKey || !sinceKey) return;
    json stored = json::object();
    for (const auto& [kind, cursor] : kindCursors_) stored[kind] = cursor;
    if (!parts_.preferences.setString(*cursorsKey, stored.dump()) || !parts_.preferences.setInt(*sinceKey, sinceSeq_)) {
      throw StateError("preferences write not kept");
    }
  } catch (const std::exception& e) {
    appLog("[BundleFetcher] persist sinceSeq failed reason=" + reason + ": " + errorText(e));
  }
}

// Runs after a scope is bound. The journal is read first, because a stored cursor counts only when
// confirmed envelopes back it.
QCoro::Task<void> BundleFetcher::restoreCursor() {
  const std::int64_t g = generation_;
  const std::optional<std::string> key = scopeKey_;
  if (!key) {
    appLog("[BundleFetcher] cursor restore skipped: authenticated scope missing");
    co_return;
  }
  try {
    std::optional<std::vector<BundleEnvelope>> journal = parts_.journal.read(*key);
    if (generation_ != g) co_return;
    if (journal) {
      confirmed_.clear();
      const std::int64_t now = nowUnixSeconds();
      for (const BundleEnvelope& envelope : *journal)
        if (isRetainableEnvelope(envelope, now)) confirmed_.push_back(envelope);
      // An engaged switch shows before the core or the panel say anything.
      for (const BundleEnvelope& envelope : confirmed_)
        if (isEngagedKillSwitchEnvelope(envelope)) parts_.runtime.applyJournaledKillSwitch(envelope);
    }
    // Tested again before the cursors are read, so they cannot land on another account. It also
    // ensures that scopeKey_ is set for the dereferences below.
    if (generation_ != g || scopeKey_ != key) {
      appLog("[BundleFetcher] discarded cursor restore from superseded auth scope");
      co_return;
    }
    std::optional<std::string> stored = parts_.preferences.getString(*scopedPreferenceKey(kKindCursorsKey));
    if (stored && !stored->empty()) {
      json decoded;
      bool readable = true;
      try {
        decoded = decodeJson(*stored);
      } catch (const std::exception&) {
        // Unreadable text counts as no per-kind cursors, which leads to the single cursor below.
        readable = false;
      }
      if (readable && decoded.is_object()) restoreKindCursors(parseKindCursors(decoded));
    }
    if (kindCursors_.empty()) restoreSinceSeq(parts_.preferences.getInt(*scopedPreferenceKey(kSinceSeqKey)).value_or(0));
    // No journal at all, as opposed to one that was read and is empty. Every cursor goes, so the
    // panel sends everything again.
    if (!journal) {
      auto killCursor = kindCursors_.find(kKillSwitchKind);
      // Read before the cursors are cleared. A kill-switch cursor above 0 with no journal means a
      // switch may have been lost, so recoverForConnect runs a cycle before it answers.
      killSwitchResyncPending_ = killCursor != kindCursors_.end() && killCursor->second > 0;
      const bool anyCursor = std::any_of(kindCursors_.begin(), kindCursors_.end(),
                                         [](const auto& entry) { return entry.second > 0; });
      if (sinceSeq_ > 0 || anyCursor) {
        sinceSeq_ = 0;
        kindCursors_.clear();
      }
      co_return;
    }
    // A cursor with nothing journaled behind it would skip what the core must get again.
    for (const std::string& kind : supportedPayloadKinds().value_or(std::vector<std::string>{})) {
      const bool present = std::any_of(confirmed_.begin(), confirmed_.end(),
                                       [&](const BundleEnvelope& e) { return envelopeKind(e) == kind; });
      if (present) continue;
      auto it = kindCursors_.find(kind);
      if (kind == kKillSwitchKind && it != kindCursors_.end() && it->second > 0) killSwitchResyncPending_ = true;
      // With cursors flow_persona 7 and scenario_policy 3 and only the policy journaled,
      // flow_persona goes back to 0 and the policy keeps 3.
      kindCursors_[kind] = 0;
    }
    sinceSeq_ = 0;
  } catch (const std::exception& e) {
    // After any failure the fetch starts from zero, and the panel is asked about a switch only if
    // the runtime still holds one.
    sinceSeq_ = 0;
    kindCursors_.clear();
    killSwitchResyncPending_ = parts_.runtime.killSwitchHeld();
    appLog("[BundleFetcher] restore persisted sinceSeq failed: " + errorText(e));
  }
}

void BundleFetcher::restoreKindCursors(const KindCursors& restored) {
  for (const auto& [raw, value] : restored) {
    std::string kind(trimBlank(raw));
    if (!kind.empty()) raise(kindCursors_, kind, value);
  }
  // min_element on an empty map returns end, which must not be dereferenced.
  if (kindCursors_.empty()) return;
  sinceSeq_ = std::min_element(kindCursors_.begin(), kindCursors_.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; })
                  ->second;
}

void BundleFetcher::restoreSinceSeq(std::int64_t value) {
  if (value < 0) {
    appLog("[BundleFetcher] restoreSinceSeq rejected negative value=" + std::to_string(value));
    return;
  }
  sinceSeq_ = value;
}

// Has to run while the scope is still bound, since without a scope key it does nothing.
void BundleFetcher::compactJournalForLogout() {
  if (!scopeKey_) return;
  parts_.journal.compactForLogout(*scopeKey_, confirmed_);
}

}  // namespace kq
