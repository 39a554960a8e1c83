#pragma once
// The current entry of every pool key (a pool id or one of its two lane keys), with failures,
// failback and the lane keys pinned by a connect. In memory only; owned by the entry pool and used
// on the UI thread. Times are passed in by the caller.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/lanes/entry_address.h"

namespace kq {

struct EntryRotationState {
  using Time = std::chrono::system_clock::time_point;
  std::optional<std::string> currentKey;
  bool detached = false;
  std::set<std::string> failed;
  std::map<std::string, Time> failureTimes;
  std::map<std::string, int> successes;
  std::optional<Time> switchedAt;
  std::optional<Time> nextFailbackAt;
  int failbackRound = 0;
};

class EntryRotation {
 public:
  using Time = EntryRotationState::Time;
  using PoolMap = std::unordered_map<std::string, std::vector<EntryAddress>>;
  static constexpr std::chrono::seconds kRecentFailure{600};

  void reset();
  void reconcile(PoolMap pools, EntryFailoverPolicy policy);
  void resetFailbackRounds(Time time);

  const std::vector<EntryAddress>& entriesOf(const std::string& key) const;
  bool hasEntries(const std::string& key) const { return entries_.contains(key); }
  std::optional<EntryAddress> activeEntry(const std::string& key);
  std::optional<EntryAddress> peekActiveEntry(const std::string& key) const;
  std::optional<std::string> currentKey(const std::string& key);
  void markFailed(const std::string& key, const EntryAddress& entry, Time time);
  void selectEntry(const std::string& key, const EntryAddress& entry, bool force = false);
  std::set<std::string> recentlyFailedKeys(const std::string& key, Time time) const;
  bool isDegraded(const std::string& key);

  std::vector<EntryAddress> failbackCandidates(const std::string& key);
  bool hasFailbackCandidates(const std::string& key) { return !failbackCandidates(key).empty(); }
  bool isFailbackDue(const std::string& key, Time time);
  std::optional<EntryAddress> recordFailbackSuccess(const std::string& key, const EntryAddress& entry, Time time,
                                                    bool doSwitch, const std::set<std::string>& excluded = {});
  std::optional<EntryAddress> failbackSwitch(const std::string& key, Time time, const std::set<std::string>& excluded);
  void scheduleNextFailback(const std::string& key, Time time);

  // Installs one lane key of a connect's lane pin.
  void pinLaneKey(const std::string& key, std::vector<EntryAddress> members, const EntryAddress& entry,
                  const std::set<std::string>& recentlyFailed, Time time);
  // Removes a key from the entries, the states and the pinned set.
  void removeKey(const std::string& key);

  const EntryFailoverPolicy& policy() const { return policy_; }
  const EntryRotationState* stateOf(const std::string& key) const;
  bool isPinned(const std::string& key) const { return pinned_.contains(key); }

 private:
  EntryRotationState& state(const std::string& key) { return states_[key]; }
  bool detachedAndGone(const std::string& key, const EntryRotationState& state) const;
  const EntryAddress* entryNamed(const std::string& key, const std::string& entryKey) const;
  std::optional<EntryAddress> firstUsable(const std::string& key, const EntryRotationState* state) const;

  PoolMap entries_;
  std::unordered_map<std::string, EntryRotationState> states_;
  std::set<std::string> pinned_;
  EntryFailoverPolicy policy_;
};

}  // namespace kq
