/*
 * Keeps, per key, a list of entries and a state record saying which entry is in use, which failed
 * and when the next failback try is due. reconcile installs the lists and trims the states to
 * match. activeEntry settles on a current entry, markFailed moves to the next usable one, and the
 * failback methods count successes until failbackSwitch may return to a higher priority. Clearing
 * a failure does not move the current entry by itself, because the stored currentKey wins while it
 * stays usable. Pinned keys may also be detached, with a current entry outside their list.
 */
#include "client/lanes/entry_rotation.h"

#include <algorithm>

namespace kq {

namespace {
// Gives entriesOf something to refer to for an unknown key, so it can return a reference without
// inserting a list.
const std::vector<EntryAddress> kNoEntries;

std::chrono::milliseconds ms(std::int64_t value) { return std::chrono::milliseconds(value); }
}  // namespace

void EntryRotation::reset() {
  entries_.clear();
  states_.clear();
  pinned_.clear();
  policy_ = EntryFailoverPolicy{};
}

// The states are adjusted while entries_ still holds the old lists, since a member counts as new
// only by comparison with them. That is why entries_ is replaced last.
void EntryRotation::reconcile(PoolMap pools, EntryFailoverPolicy policy) {
  policy_ = std::move(policy);
  std::erase_if(states_, [&](const auto& item) { return !pools.contains(item.first); });
  std::erase_if(pinned_, [&](const std::string& key) { return !pools.contains(key); });
  for (auto& [key, st] : states_) {
    std::set<std::string> newKeys;
    bool newUsable = false;
    const auto& old = entriesOf(key);
    // Cannot throw: states whose key is not in pools were erased above.
    for (const auto& member : pools.at(key)) {
      newKeys.insert(member.entryKey());
      const bool known = std::any_of(old.begin(), old.end(), [&](const EntryAddress& e) { return e.entryKey() == member.entryKey(); });
      // A new probe-only member does not end detachment, as it can never become the active entry.
      if (!member.probeOnly && !known) newUsable = true;
    }
    if (newUsable) st.detached = false;
    std::erase_if(st.failed, [&](const std::string& k) { return !newKeys.contains(k); });
    std::erase_if(st.failureTimes, [&](const auto& item) { return !newKeys.contains(item.first); });
    std::erase_if(st.successes, [&](const auto& item) { return !newKeys.contains(item.first); });
    // Only the choice is dropped here; the next activeEntry call picks a replacement. A current
    // entry that is still listed stays, even if a higher priority has appeared.
    if (st.currentKey && !newKeys.contains(*st.currentKey)) {
      st.currentKey.reset();
      st.switchedAt.reset();
    }
  }
  entries_ = std::move(pools);
}

// Makes the next try due from the given time on, for keys that have candidates. Failures and
// success counts are kept.
void EntryRotation::resetFailbackRounds(Time time) {
  for (auto& [key, st] : states_) {
    st.failbackRound = 0;
    st.nextFailbackAt = time;
  }
}

const std::vector<EntryAddress>& EntryRotation::entriesOf(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? kNoEntries : it->second;
}

const EntryRotationState* EntryRotation::stateOf(const std::string& key) const {
  const auto it = states_.find(key);
  return it == states_.end() ? nullptr : &it->second;
}

const EntryAddress* EntryRotation::entryNamed(const std::string& key, const std::string& entryKey) const {
  const auto& list = entriesOf(key);
  const auto it = std::find_if(list.begin(), list.end(), [&](const EntryAddress& e) { return e.entryKey() == entryKey; });
  return it == list.end() ? nullptr : &*it;
}

// True when a pinned key has no current entry of its own to use: it was detached and its current
// key is unset or not in the list. Callers then avoid falling back to the first usable member.
bool EntryRotation::detachedAndGone(const std::string& key, const EntryRotationState& st) const {
  return pinned_.contains(key) && st.detached && !(st.currentKey && entryNamed(key, *st.currentKey));
}

std::optional<EntryAddress> EntryRotation::firstUsable(const std::string& key, const EntryRotationState* st) const {
  for (const auto& entry : entriesOf(key))
    if (!entry.probeOnly && !(st && st->failed.contains(entry.entryKey()))) return entry;
  return std::nullopt;
}

// Answers as activeEntry would, but stores nothing: no state record is created and currentKey
// stays as it is.
std::optional<EntryAddress> EntryRotation::peekActiveEntry(const std::string& key) const {
  const auto& list = entriesOf(key);
  if (list.empty()) return std::nullopt;
  const EntryRotationState* st = stateOf(key);
  if (st && detachedAndGone(key, *st)) return std::nullopt;
  if (st && st->currentKey) {
    const EntryAddress* current = entryNamed(key, *st->currentKey);
    if (current && !current->probeOnly && !st->failed.contains(*st->currentKey)) return *current;
  }
  return firstUsable(key, st);
}

std::optional<EntryAddress> EntryRotation::activeEntry(const std::string& key) {
  // Tested before state(), which would insert a record for a key without entries.
  if (entriesOf(key).empty()) return std::nullopt;
  EntryRotationState& st = state(key);
  if (detachedAndGone(key, st)) return std::nullopt;
  if (st.currentKey) {
    const EntryAddress* current = entryNamed(key, *st.currentKey);
    if (current && !current->probeOnly && !st.failed.contains(*st.currentKey)) return *current;
  }
  auto first = firstUsable(key, &st);
  st.currentKey = first ? std::optional(first->entryKey()) : std::nullopt;
  // Cleared even if no usable entry was found; a pinned key that is detached and gone has already
  // returned above.
  st.detached = false;
  return first;
}

std::optional<std::string> EntryRotation::currentKey(const std::string& key) {
  EntryRotationState& st = state(key);
  if (!st.currentKey) {
    if (const auto first = firstUsable(key, &st)) st.currentKey = first->entryKey();
  }
  return st.currentKey;
}

void EntryRotation::markFailed(const std::string& key, const EntryAddress& entry, Time time) {
  if (!entries_.contains(key)) return;
  EntryRotationState& st = state(key);
  const std::string entryKey = entry.entryKey();
  // Must be worked out before the failure is stored. With no current entry yet, currentKey picks
  // the first usable one; were this entry already in failed, it would be skipped and its failure
  // would not count as the current one's.
  const bool wasCurrent = !detachedAndGone(key, st) && currentKey(key) == entryKey;
  st.failed.insert(entryKey);
  st.failureTimes[entryKey] = time;
  st.successes.erase(entryKey);
  // The failure of another entry is only recorded; the current entry and the failback timer are
  // untouched.
  if (!wasCurrent) return;
  const auto next = firstUsable(key, &st);
  st.currentKey = next ? std::optional(next->entryKey()) : std::nullopt;
  st.detached = !next;
  st.switchedAt = time;
  // Successes counted before the move do not count towards a return; the failback rounds start
  // again from step 0.
  st.successes.clear();
  st.failbackRound = 0;
  st.nextFailbackAt = time + ms(policy_.backoffStep(0));
}

// An entry outside the list is accepted only with force on a pinned key, and leaves the key
// detached. Selecting also forgives earlier failures of the entry. It sets neither switchedAt nor
// nextFailbackAt.
void EntryRotation::selectEntry(const std::string& key, const EntryAddress& entry, bool force) {
  if (!entries_.contains(key)) return;
  const bool inList = entryNamed(key, entry.entryKey()) != nullptr;
  if (!inList && !(force && pinned_.contains(key))) return;
  EntryRotationState& st = state(key);
  const std::string entryKey = entry.entryKey();
  st.failed.erase(entryKey);
  st.failureTimes.erase(entryKey);
  st.successes.erase(entryKey);
  st.currentKey = entryKey;
  st.detached = !inList;
}

std::set<std::string> EntryRotation::recentlyFailedKeys(const std::string& key, Time time) const {
  std::set<std::string> out;
  const EntryRotationState* st = stateOf(key);
  if (!st) return out;
  for (const auto& entryKey : st->failed) {
    const auto at = st->failureTimes.find(entryKey);
    if (at == st->failureTimes.end()) continue;
    const auto age = time - at->second;
    // Both ends are included: an age of exactly 600 s still counts, 601 s does not. A failure
    // later than the given time has a negative age and is left out.
    if (age >= Time::duration::zero() && age <= kRecentFailure) out.insert(entryKey);
  }
  return out;
}

bool EntryRotation::isDegraded(const std::string& key) {
  if (!entries_.contains(key)) return false;
  // Called for its effect: it settles currentKey before the comparison.
  activeEntry(key);
  const EntryRotationState* st = stateOf(key);
  if (!st || !st->currentKey) return false;
  // Looks at the list alone, without the failures, so having moved off a failed first member
  // counts as degraded.
  const auto first = firstUsableMember(entriesOf(key));
  if (!first) return false;
  return *st->currentKey != first->entryKey();
}

std::vector<EntryAddress> EntryRotation::failbackCandidates(const std::string& key) {
  activeEntry(key);
  const auto& list = entriesOf(key);
  const EntryRotationState* st = stateOf(key);
  if (!st || !st->currentKey) return list;
  const EntryAddress* current = entryNamed(key, *st->currentKey);
  // With a detached pinned key there is no priority to compare with, so the whole list qualifies.
  if (!current) return detachedAndGone(key, *st) ? list : std::vector<EntryAddress>{};
  std::vector<EntryAddress> out;
  for (const auto& entry : list)
    if (entry.priority > current->priority) out.push_back(entry);
  return out;
}

bool EntryRotation::isFailbackDue(const std::string& key, Time time) {
  if (failbackCandidates(key).empty()) return false;
  auto it = states_.find(key);
  if (it == states_.end()) return false;
  EntryRotationState& st = it->second;
  // Without a deadline, as after selectEntry on a fresh key, this first call only sets one and
  // answers false.
  if (st.nextFailbackAt) return time >= *st.nextFailbackAt;
  st.failbackRound = 0;
  st.nextFailbackAt = time + ms(policy_.backoffStep(0));
  return false;
}

std::optional<EntryAddress> EntryRotation::recordFailbackSuccess(const std::string& key, const EntryAddress& entry,
                                                                 Time time, bool doSwitch,
                                                                 const std::set<std::string>& excluded) {
  if (!entries_.contains(key)) return std::nullopt;
  EntryRotationState& st = state(key);
  const std::string entryKey = entry.entryKey();
  st.failed.erase(entryKey);
  st.failureTimes.erase(entryKey);
  // The current entry has nothing to fail back to, so its success just clears the failure and the
  // count.
  if (!detachedAndGone(key, st) && st.currentKey == entryKey) {
    st.successes.erase(entryKey);
    return std::nullopt;
  }
  // Counted even if the switch below is refused, so successes gathered during the dwell time still
  // help later.
  ++st.successes[entryKey];
  return doSwitch ? failbackSwitch(key, time, excluded) : std::nullopt;
}

std::optional<EntryAddress> EntryRotation::failbackSwitch(const std::string& key, Time time,
                                                          const std::set<std::string>& excluded) {
  const auto it = states_.find(key);
  if (!entries_.contains(key) || it == states_.end()) return std::nullopt;
  EntryRotationState& st = it->second;
  const EntryAddress* current = st.currentKey ? entryNamed(key, *st.currentKey) : nullptr;
  // No current entry in the list is acceptable only for a detached pinned key; any member with
  // enough successes may then be taken.
  if (!current && !detachedAndGone(key, st)) return std::nullopt;
  if (st.switchedAt && time - *st.switchedAt < ms(policy_.dwellMs)) return std::nullopt;
  for (const auto& entry : entriesOf(key)) {
    // Stops at the first entry not above the current priority, so the list must be ordered by
    // falling priority.
    if (current && entry.priority <= current->priority) break;
    const std::string entryKey = entry.entryKey();
    if (entry.probeOnly || excluded.contains(entryKey) || st.failed.contains(entryKey)) continue;
    const auto count = st.successes.find(entryKey);
    if (count == st.successes.end() || count->second < policy_.failbackSuccesses) continue;
    st.currentKey = entryKey;
    st.detached = false;
    st.switchedAt = time;
    st.successes.clear();
    st.failbackRound = 0;
    st.nextFailbackAt = time + ms(policy_.backoffStep(0));
    return entry;
  }
  return std::nullopt;
}

void EntryRotation::scheduleNextFailback(const std::string& key, Time time) {
  const auto it = states_.find(key);
  if (it == states_.end()) return;
  // Raised before the step is read: the first call after a switch uses backoffStep(1), since step
  // 0 was used by the switch itself.
  ++it->second.failbackRound;
  it->second.nextFailbackAt = time + ms(policy_.backoffStep(it->second.failbackRound));
}

void EntryRotation::removeKey(const std::string& key) {
  entries_.erase(key);
  states_.erase(key);
  pinned_.erase(key);
}

// Replaces whatever the key held. Since removeKey destroys the old list first, entry must not
// refer into it. Only failures of the given members are taken over, stamped with the pin time, so
// their recent-failure window starts afresh. The pinned entry may itself be among them;
// activeEntry then moves on from it.
void EntryRotation::pinLaneKey(const std::string& key, std::vector<EntryAddress> members, const EntryAddress& entry,
                               const std::set<std::string>& recentlyFailed, Time time) {
  removeKey(key);
  EntryRotationState st;
  for (const auto& member : members) {
    if (!recentlyFailed.contains(member.entryKey())) continue;
    st.failed.insert(member.entryKey());
    st.failureTimes[member.entryKey()] = time;
  }
  st.currentKey = entry.entryKey();
  st.switchedAt = time;
  entries_[key] = std::move(members);
  states_[key] = std::move(st);
  pinned_.insert(key);
}

}  // namespace kq
