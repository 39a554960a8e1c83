#pragma once
// What the store does with a protected value that its write key does not open: the legacy
// formats under their own keys, the search over the machine key variants for an "ENCv3:" value
// sealed before a machine input changed, and the outcome with its diagnostics (an error-journal
// line per failure stage, a status warning, a storage event per rescue). A value opened by any key
// other than the write key is re-sealed under the write key in the background, once per process;
// the re-seal replaces the stored text only while it is still the one that was opened.
//
// In keyring mode the learned keys come first, and a machine key that opens a value is learned.
// Derivations are the store's memoised ones on workers. The rescue memo and a budget of 8
// alternative derivations per process keep a value that stays unreadable from costing a PBKDF2
// run on every read. Nothing here holds the store lock while it derives or opens.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/secure_storage/legacy_value_keys.h"
#include "client/secure_storage/storage_hooks.h"
#include "client/secure_storage/storage_key_candidate.h"

namespace kq {

class SecureStorage;

// Appends one line (tag, message) to the error journal without waiting.
using DecryptJournal = std::function<void(std::string tag, std::string message)>;

// "type=" + the error's type, then ", message=" + its text when it has one.
std::string describeStorageError(const std::exception& error);

class FallbackKeySearch final : public UnsealingFallback {
 public:
  static constexpr int kRescueBudget = 8;

  FallbackKeySearch(SecureStorage& store, std::shared_ptr<LegacyValueKeys> legacyKeys, DecryptJournal journal);
  ~FallbackKeySearch() override;

  // Every stored form the write key did not open; marks a permanent failure known-unreadable.
  QCoro::Task<DecryptOutcome> openWithFallbackKeys(std::string raw, std::string preferenceKey) override;
  QCoro::Task<std::optional<Bytes>> legacyV2Key() override;
  void noteResealed(const std::string& preferenceKey, const std::string& raw) override;

  QCoro::Task<DecryptOutcome> searchFallbackKeys(std::string raw, std::string preferenceKey);
  // Before an overwrite: the write key, then every key derived so far; v2 only when held. No
  // diagnostics, no marks.
  QCoro::Task<std::optional<std::string>> unsealAny(std::string raw, std::string preferenceKey);

  void markUnreadable(const std::string& preferenceKey, const std::string& raw);
  bool isKnownUnreadable(const std::string& preferenceKey, const std::string& raw) const;
  void scheduleReseal(const std::string& preferenceKey, std::string plaintext, const std::string& oldRaw);
  // Completes when every re-seal started so far has ended.
  QCoro::Task<void> awaitReseals();
  int rescueBudget() const { return budget_; }

 private:
  QCoro::Task<DecryptOutcome> decryptWithOutcome(std::string raw, std::string preferenceKey);
  QCoro::Task<std::optional<Bytes>> deriveRescueKey(MachineIdentityVariant variant);
  QCoro::Task<void> recordRescueMemo(std::string preferenceKey, std::string fingerprint, std::vector<std::string> tags);
  QCoro::Task<void> reseal(std::string preferenceKey, std::string plaintext, std::string oldRaw);
  const std::vector<MachineIdentityVariant>& sharedMachineIdentityVariants();
  void journalDecrypt(const std::string& stage, const std::string& preferenceKey, const std::exception* error = nullptr);

  SecureStorage& store_;
  std::shared_ptr<LegacyValueKeys> legacyKeys_;
  DecryptJournal journal_;
  int budget_ = kRescueBudget;
  std::optional<std::vector<MachineIdentityVariant>> variants_;
  bool variantsForKeyring_ = false;
  std::map<std::string, std::set<std::string>> unreadable_;  // preference key -> fingerprints
  std::set<std::string> resealSchedule_;                      // preference key + "|" + fingerprint
  std::vector<SharedTask<void>> reseals_;
};

// The production wiring: the fallback search and the one-time migration of older forms, sharing
// the legacy keys; journal lines go to the process-wide error journal unless a sink is given.
FallbackKeySearch& installLegacyKeySupport(SecureStorage& store, DecryptJournal journal = {});

}  // namespace kq
