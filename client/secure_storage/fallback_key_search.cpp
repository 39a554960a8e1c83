/*
 * Opens stored values that the store's write key could not open, and moves them to that key. The
 * format prefix decides the path: ENCv3 values are tried under learned keys and then under keys
 * derived from variants of the machine's identity, while older formats go to the legacy keys.
 * ENCv3 and v2 values that open are handed to a background re-seal, and lasting failures are
 * remembered by fingerprint for the process. The searches share a derivation budget, a cached
 * variant list and a stored memo of failed candidates. The installer at the end connects all this
 * to the store and must run before the store can use it.
 */
#include "client/secure_storage/fallback_key_search.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <typeinfo>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/encryption_migration.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/rescue_memo.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

// Values under this preference cause no warning, storage event or journal line: writing to the
// journal needs this very key, so reporting on it would lead back here.
constexpr const char* kJournalKeyPreference = "secure_security_error_journal_key";

std::string withoutPrefix(const std::string& preferenceKey) {
  return preferenceKey.starts_with(kValuePrefix) ? preferenceKey.substr(kValuePrefix.size()) : preferenceKey;
}

// 64 hex digits of SHA-256 over the stored text.
std::string valueFingerprint(const std::string& raw) { return hexEncode(CryptoService::sha256(raw)); }

// Gives the dynamic type of the error. The demangled text is allocated with malloc and must be
// freed here; if demangling fails, the mangled name is used and freeing null does nothing.
std::string typeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  return name;
}

std::int64_t nowSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// A std::runtime_error with the text "boom" becomes "type=std::runtime_error, message=boom".
std::string describeStorageError(const std::exception& error) {
  std::string text = "type=" + typeName(error);
  const std::string message = error.what();
  if (!message.empty()) text += ", message=" + message;
  return text;
}

FallbackKeySearch::FallbackKeySearch(SecureStorage& store, std::shared_ptr<LegacyValueKeys> legacyKeys,
                                     DecryptJournal journal)
    : store_(store), legacyKeys_(std::move(legacyKeys)), journal_(std::move(journal)) {}

FallbackKeySearch::~FallbackKeySearch() = default;

// The strings are taken by value because the coroutine suspends, and a reference to a caller's
// temporary could be gone when it resumes.
QCoro::Task<DecryptOutcome> FallbackKeySearch::openWithFallbackKeys(std::string raw, std::string preferenceKey) {
  DecryptOutcome outcome = co_await decryptWithOutcome(raw, preferenceKey);
  // A transient failure leaves no mark, because the same text may open later; text that does not
  // look sealed is not marked either.
  if (!outcome.value && !outcome.isTransientFailure() && isSealedText(raw)) markUnreadable(preferenceKey, raw);
  co_return outcome;
}

QCoro::Task<DecryptOutcome> FallbackKeySearch::decryptWithOutcome(std::string raw, std::string preferenceKey) {
  const std::string& s = preferenceKey;
  try {
    if (raw.starts_with(sealed_value::kV3)) {
      // Leaves before any journal line or warning, since a missing write key says nothing about
      // the value itself.
      if (!store_.writeKey()) co_return DecryptOutcome{std::nullopt, "not_ready", {}};
      DecryptOutcome outcome = co_await searchFallbackKeys(raw, s);
      // The reason "memo" means that every variant was already known to fail for this text, so a
      // failure that was journaled before is not journaled again on each read.
      if (!outcome.value && outcome.reason != "memo") journalDecrypt("v3-fallback-exhausted", s);
      if (s != kJournalKeyPreference) {
        const std::string key = withoutPrefix(s);
        // Noted for rescues as well as failures. For a rescue the reason is the label of the key
        // that worked.
        store_.status().noteWarning("decrypt[" + key + "]=" + outcome.reason);
        if (outcome.value) {
          const char* event = store_.mode() == StorageKeyMode::wrap ? "keyring_rescue" : "legacy_rescue";
          ordered_json fields{{"label", outcome.reason}, {"slot", key}};
          co_await store_.recordStorageEvent(event, std::move(fields));
        }
      }
      co_return outcome;
    }
    if (raw.starts_with(sealed_value::kV2)) {
      // A key that cannot be derived and a key that does not fit get different reasons,
      // "v2_key_unavailable" and "none", so the two cases can be told apart.
      std::optional<Bytes> key = co_await legacyKeys_->legacyV2Key();
      if (!key) {
        journalDecrypt("v2-key-derivation-failed", s);
        co_return DecryptOutcome{std::nullopt, "v2_key_unavailable", {}};
      }
      WipeOnExit wipeKey(*key);
      auto opened = LegacyValueKeys::openV2(*key, raw, s);
      if (!opened) {
        journalDecrypt("v2-auth-failed", s);
        co_return DecryptOutcome{std::nullopt, "none", {}};
      }
      // Passes a copy of the plaintext, and so must come before the outcome moves it away on the
      // next line.
      scheduleReseal(s, *opened, raw);
      co_return DecryptOutcome{std::move(opened), "v2", {}};
    }
    if (raw.starts_with(sealed_value::kV1)) {
      auto opened = co_await legacyKeys_->openV1(raw);
      if (!opened) {
        journalDecrypt("v1-failed", s);
        co_return DecryptOutcome{std::nullopt, "none", {}};
      }
      co_return DecryptOutcome{std::move(opened), "v1", {}};
    }
    // Text without a known prefix is refused and never handed back as if it were a plain value.
    appLog("[SecureStorage] Unrecognized format for sensitive key, rejecting");
    journalDecrypt("unrecognized-format", s);
    co_return DecryptOutcome{std::nullopt, "unrecognized", {}};
  } catch (const std::exception& e) {
    // Errors end here and become an outcome, so a failing derivation or decryption does not throw
    // into the reader.
    appLog("[SecureStorage] Decryption error: " + describeStorageError(e));
    journalDecrypt("exception", s, &e);
  }
  co_return DecryptOutcome{std::nullopt, "exception", {}};
}

QCoro::Task<DecryptOutcome> FallbackKeySearch::searchFallbackKeys(std::string raw, std::string preferenceKey) {
  const std::string& s = preferenceKey;
  if (!store_.writeKey()) co_return DecryptOutcome{std::nullopt, "not_ready", {}};
  // Collects labels and ids of the candidates for diagnostics: "c:" for the current keyring key,
  // "l:" for learned keys, and part labels for machine variants. No key bytes go in.
  std::vector<std::string> tried;
  const bool keyring = store_.mode() == StorageKeyMode::wrap;
  if (keyring) {
    // Listed without another attempt, because this search runs only after the write key has
    // failed.
    if (const auto& kid = store_.keyringKid()) tried.push_back("c:" + *kid);
    const std::vector<LearnedKey> learned = store_.learnedKeys();  // a copy: touching one rewrites the list
    for (const auto& key : learned) {
      if (auto opened = sealed_value::openWith(key.key, raw, s, sealed_value::kV3)) {
        co_await store_.touchLearnedKey(key.lid);
        scheduleReseal(s, *opened, raw);
        co_return DecryptOutcome{std::move(opened), key.label, {}};
      }
      tried.push_back("l:" + key.lid);
    }
  }
  // Without the install salt no machine key can be derived, so only the learned keys could be
  // tried.
  if (!store_.hasInstallSalt()) co_return DecryptOutcome{std::nullopt, "none", tried};
  std::vector<MachineIdentityVariant> variants;
  try {
    // In keyring mode the machine's own key is the variant list's first, "live".
    if (!keyring) tried.push_back(partsLabel(keyMaterialParts(store_.machineIdentityInputs(true))));
    // Copied, not referenced: the loop below suspends, and another search could rebuild the shared
    // list in the meantime.
    variants = sharedMachineIdentityVariants();
  } catch (const std::exception& e) {
    appLog(std::string("[SecureStorage] Rescue candidate setup failed: ") + e.what());
    co_return DecryptOutcome{std::nullopt, "none", tried};
  }

  // The memo is looked up by preference and by a fingerprint of the stored text, so failures noted
  // for an earlier text do not rule out candidates for a new one.
  const std::string fp = rescue_memo::fingerprint(raw);
  const std::int64_t now = nowSeconds(store_.clock());
  const auto knownFailed =
      rescue_memo::knownFailedTags(rescue_memo::parse(store_.preferenceText(rescue_memo::kPreferenceKey)), s, fp, now);
  // Tags are computed with a key derived from the write key, so the memo holds no plain variant
  // labels, and tags made under another write key do not match.
  std::optional<Bytes> tagKey;
  if (store_.writeKey()) tagKey = diagnosticTagKey(*store_.writeKey());
  // Wipes the tag key on every way out of the coroutine, including early returns and exceptions.
  struct WipeTagKey {
    std::optional<Bytes>& key;
    ~WipeTagKey() {
      if (key) wipe(*key);
    }
  } wipeTagKey{tagKey};

  std::vector<std::string> newlyFailed;
  std::size_t skipped = 0;
  for (const auto& variant : variants) {
    const std::string label = partsLabel(variant.parts);
    std::optional<std::string> tag;
    if (tagKey) tag = rescue_memo::tag(*tagKey, label);
    if (tag && knownFailed.count(*tag)) {
      tried.push_back(label);
      ++skipped;
      continue;
    }
    std::optional<Bytes> key = co_await deriveRescueKey(variant);
    // A candidate without a key, because the budget is spent or the derivation failed, counts as
    // neither tried nor failed. It stays out of the memo and can be tried in a later search.
    if (!key) continue;
    WipeOnExit wipeKey(*key);
    tried.push_back(label);
    const auto& writeKey = store_.writeKey();
    std::optional<std::string> opened;
    // A variant equal to the write key is not tried again, since that key has already failed on
    // this value; it is then noted as failed like the others. The comparison takes constant time
    // because both sides are secret.
    if (!writeKey || !constantTimeEquals(*key, *writeKey)) opened = sealed_value::openWith(*key, raw, s, sealed_value::kV3);
    if (opened) {
      appLog("[SecureStorage] Recovered ENCv3 value via " + variant.label + "; re-sealing under the write key");
      scheduleReseal(s, *opened, raw);
      if (keyring) co_await store_.learnKey(variant.label, *key);
      // A rescue returns before the memo is written, so failures found on the way are dropped; the
      // text they belong to is about to be replaced.
      co_return DecryptOutcome{std::move(opened), variant.label, {}};
    }
    if (tag) newlyFailed.push_back(*tag);
  }
  if (!newlyFailed.empty()) co_await recordRescueMemo(s, fp, std::move(newlyFailed));
  // With five variants and five skipped the reason is "memo". With four skipped and one lacking a
  // key it is "none", because the search was not complete.
  const bool allSkipped = !variants.empty() && skipped == variants.size();
  co_return DecryptOutcome{std::nullopt, allSkipped ? "memo" : "none", std::move(tried)};
}

QCoro::Task<std::optional<Bytes>> FallbackKeySearch::deriveRescueKey(MachineIdentityVariant variant) {
  // Only a derivation not yet done or under way costs budget.
  if (variant.alternative && !store_.hasDerivation(variant.parts)) {
    if (budget_ <= 0) co_return std::nullopt;
    // Taken before the wait, so searches running at the same time cannot overspend, and a
    // derivation that fails still costs one. After eight, a further new alternative gives no key,
    // while main variants and derivations already known stay free.
    --budget_;
  }
  try {
    Bytes key = co_await store_.deriveMachineKey(std::move(variant.parts));
    co_return key;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

QCoro::Task<void> FallbackKeySearch::recordRescueMemo(std::string preferenceKey, std::string fingerprint,
                                                      std::vector<std::string> tags) {
  if (!store_.preferencesReady()) co_return;
  // The memo is read again under the lock and not reused from the search, so that entries recorded
  // by another search in the meantime are kept.
  auto guard = co_await store_.lock().lock();
  try {
    ordered_json memo = rescue_memo::parse(store_.preferenceText(rescue_memo::kPreferenceKey));
    rescue_memo::record(memo, preferenceKey, fingerprint, tags, nowSeconds(store_.clock()));
    store_.preferences().setString(rescue_memo::kPreferenceKey, memo.dump());
  } catch (const std::exception&) {
    // The memo only saves work: a failed write means the next search derives again.
  }
}

const std::vector<MachineIdentityVariant>& FallbackKeySearch::sharedMachineIdentityVariants() {
  // Complete on this platform (no host-name lookup can time out), so kept for the process; keyring
  // mode has its own list.
  const bool keyring = store_.mode() == StorageKeyMode::wrap;
  // The list depends on the mode, so a change between keyring and other modes rebuilds it.
  // References returned earlier are then no longer valid.
  if (!variants_ || variantsForKeyring_ != keyring) {
    const MachineIdentity identity = store_.machineIdentityInputs(true);
    variants_ = keyring ? keyringMachineIdentityVariants(identity, store_.collectMachineIdentityInputs().etcHostnameCandidates())
                        : machineIdentityVariants(identity);
    variantsForKeyring_ = keyring;
  }
  return *variants_;
}

QCoro::Task<std::optional<std::string>> FallbackKeySearch::unsealAny(std::string raw, std::string preferenceKey) {
  if (raw.starts_with(sealed_value::kV3)) {
    // Uses only keys already in memory for this format, cheapest guess first, so it derives
    // nothing and spends no budget.
    if (const auto& writeKey = store_.writeKey())
      if (auto opened = sealed_value::openWith(*writeKey, raw, preferenceKey, sealed_value::kV3)) co_return opened;
    // Nothing suspends inside these loops, so the store's list can be walked directly, unlike in
    // searchFallbackKeys.
    for (const auto& learned : store_.learnedKeys())
      if (auto opened = sealed_value::openWith(learned.key, raw, preferenceKey, sealed_value::kV3)) co_return opened;
    for (const auto& [memoKey, key] : store_.derivedKeys())
      if (auto opened = sealed_value::openWith(key, raw, preferenceKey, sealed_value::kV3)) co_return opened;
    co_return std::nullopt;
  }
  if (raw.starts_with(sealed_value::kV2)) {
    if (const auto& key = legacyKeys_->heldV2Key()) co_return LegacyValueKeys::openV2(*key, raw, preferenceKey);
    co_return std::nullopt;
  }
  if (raw.starts_with(sealed_value::kV1)) co_return co_await legacyKeys_->openV1(raw);
  co_return std::nullopt;
}

void FallbackKeySearch::markUnreadable(const std::string& preferenceKey, const std::string& raw) {
  // The mark belongs to one exact text. A new value under the same preference has another
  // fingerprint and is not affected.
  unreadable_[preferenceKey].insert(valueFingerprint(raw));
}

bool FallbackKeySearch::isKnownUnreadable(const std::string& preferenceKey, const std::string& raw) const {
  const auto it = unreadable_.find(preferenceKey);
  return it != unreadable_.end() && it->second.count(valueFingerprint(raw));
}

QCoro::Task<std::optional<Bytes>> FallbackKeySearch::legacyV2Key() { co_return co_await legacyKeys_->legacyV2Key(); }

void FallbackKeySearch::noteResealed(const std::string& preferenceKey, const std::string& raw) {
  // Makes the same entry as scheduleReseal, so a text that was already re-sealed elsewhere is not
  // scheduled a second time.
  resealSchedule_.insert(preferenceKey + "|" + valueFingerprint(raw));
}

void FallbackKeySearch::scheduleReseal(const std::string& preferenceKey, std::string plaintext,
                                       const std::string& oldRaw) {
  // Several reads of one value can each open it, but only the first starts a write. The others
  // wipe their copy of the plaintext and leave.
  if (!resealSchedule_.insert(preferenceKey + "|" + valueFingerprint(oldRaw)).second) {
    wipe(plaintext);
    return;
  }
  // Finished tasks are dropped before a new one is added, so the list does not grow for the life
  // of the process.
  std::erase_if(reseals_, [](const SharedTask<void>& task) { return task.isDone(); });
  reseals_.emplace_back(reseal(preferenceKey, std::move(plaintext), oldRaw));
}

QCoro::Task<void> FallbackKeySearch::reseal(std::string preferenceKey, std::string plaintext, std::string oldRaw) {
  auto write = store_.reseal(preferenceKey, std::move(plaintext), oldRaw);
  const bool written = co_await std::move(write);
  // Marks belong to a text, and the re-seal has just changed the text, so an existing mark is
  // carried over to the new one.
  if (written && isKnownUnreadable(preferenceKey, oldRaw))
    if (const auto fresh = store_.preferenceText(preferenceKey)) markUnreadable(preferenceKey, *fresh);
}

QCoro::Task<void> FallbackKeySearch::awaitReseals() {
  // Works on a copy, because a re-seal scheduled during a wait changes the list. Tasks added after
  // this point are not waited for.
  const auto pending = reseals_;
  for (const auto& task : pending) {
    auto waiting = task.get();
    co_await std::move(waiting);
  }
}

void FallbackKeySearch::journalDecrypt(const std::string& stage, const std::string& preferenceKey,
                                       const std::exception* error) {
  // The journal must not write about its own key.
  if (preferenceKey == kJournalKeyPreference || preferenceKey == "security_error_journal_key" || !journal_) return;
  std::string message = "key=";
  message += preferenceKey;
  message += " stage=";
  message += stage;
  if (error) {
    message += ' ';
    message += describeStorageError(*error);
  }
  // For a preference "p" that fails v2 authentication the text is "key=p stage=v2-auth-failed"; an
  // exception adds its type and message after a space.
  journal_("secure_storage.decrypt", std::move(message));
}

FallbackKeySearch& installLegacyKeySupport(SecureStorage& store, DecryptJournal journal) {
  if (!journal) {
    journal = [](std::string tag, std::string message) {
      // Runs detached, so a read does not wait for the journal, whose own key comes from the same
      // store.
      spawnDetached(ErrorJournal::instance().append(std::move(tag), std::move(message)), "SecureStorage.journalDecrypt");
    };
  }
  auto legacyKeys = std::make_shared<LegacyValueKeys>(store);
  auto search = std::make_unique<FallbackKeySearch>(store, legacyKeys, std::move(journal));
  // Taken before the move. Moving the pointer does not move the object, so the reference stays
  // valid for as long as the store keeps this fallback.
  FallbackKeySearch& installed = *search;
  store.setUnsealingFallback(std::move(search));
  auto migration = std::make_shared<EncryptionMigration>(store, legacyKeys);
  // The callback holds a share of the migration object, which keeps it and the legacy keys alive
  // for as long as the store keeps the callback.
  store.setEncryptionMigration([migration] { return migration->migrateEncryptionV8(); });
  return installed;
}

}  // namespace kq
