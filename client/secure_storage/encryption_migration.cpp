/*
 * Brings stored values into the current sealed form in two passes: the first moves a few named
 * plain preferences into the store, the second goes through the protected keys and reseals what is
 * plain or in an older form. Both passes turn a failure into an outcome instead of raising it, so
 * one bad value does not stop the rest. The value and marker writes take the store's lock, while
 * opening and sealing run outside it. The marker comes last, after both passes have ended.
 */
#include "client/secure_storage/encryption_migration.h"

#include <string>

#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/legacy_value_keys.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using namespace storage_keys;

namespace {

// Caches that older versions kept as plain preferences under the same name.
constexpr const char* kLiftedKeys[] = {"api_domain_nodes", "api_domain_sticky", "user_subscriptions"};

}  // namespace

EncryptionMigration::EncryptionMigration(SecureStorage& store, std::shared_ptr<LegacyValueKeys> legacyKeys)
    : store_(store), legacyKeys_(std::move(legacyKeys)) {}

QCoro::Task<void> EncryptionMigration::migrateEncryptionV8() {
  if (done_) co_return;
  PreferencesStore& prefs = store_.preferences();
  try {
    // An absent marker and a stored false both compare unequal to true and go on to the passes; a
    // marker of another type throws and lands in the handler below.
    if (prefs.getBool(kMarker) == std::optional<bool>(true)) {
      done_ = true;
      co_return;
    }
  } catch (const PreferencesTypeException&) {
    store_.backups().archiveInvalidValue(kMarker);  // then migrated again, and the marker rewritten
  }
  appLog("[SecureStorage] Starting v7 encryption migration...");

  // Lifted values are stored in the current form, so the second pass skips them if it meets their
  // keys.
  int lifted = 0;
  for (const char* key : kLiftedKeys)
    if (co_await lift(key)) ++lifted;

  int inPlace = 0;
  int unrecoverable = 0;
  for (std::string_view key : protectedKeys()) {
    const InPlace outcome = co_await resealInPlace(std::string(key));
    if (outcome == InPlace::encrypted) ++inPlace;
    if (outcome == InPlace::unrecoverable) ++unrecoverable;
  }
  if (inPlace || lifted || unrecoverable) {
    appLog("[SecureStorage] v7 migration complete: " + std::to_string(inPlace) + " in-place encrypted, " +
           std::to_string(lifted) + " lifted from the plain preferences, " + std::to_string(unrecoverable) +
           " unrecoverable");
  }
  {
    // A process that stops before this write finds no true marker at its next start and repeats
    // the work, passing over values already resealed. When the write is refused, done_ stays false
    // too.
    auto guard = co_await store_.lock().lock();
    store_.checkRecoveryWrite(prefs.setBool(kMarker, true));
  }
  done_ = true;
}

// True means that this call stored the value. A missing or empty preference, a value already in
// the store and a caught failure all give false.
QCoro::Task<bool> EncryptionMigration::lift(const char* key) {
  const std::string secureKey = valueKey(key);
  try {
    auto plain = store_.readRaw(key);
    if (!plain || plain->empty()) co_return false;
    WipeOnExit wipePlain(*plain);
    PreferencesStore& prefs = store_.preferences();
    const auto existing = store_.readRaw(secureKey);
    if (!existing || existing->empty()) {
      const std::string sealed = store_.seal(*plain, secureKey);
      auto guard = co_await store_.lock().lock();
      store_.checkRecoveryWrite(prefs.setString(secureKey, sealed));
    }
    {
      // The plain copy goes only after the sealed one is stored: a failure above jumps to the
      // handler and leaves the preference in place.
      auto guard = co_await store_.lock().lock();
      store_.checkRecoveryWrite(prefs.remove(key));
    }
    if (existing && !existing->empty()) co_return false;  // the store's own value stands
    appLog(std::string("[SecureStorage] Lifted ") + key + " → " + secureKey + " (encrypted)");
    co_return true;
  } catch (const std::exception& e) {
    appLog(std::string("[SecureStorage] Lift failed for ") + key + ": " + e.what());
  }
  co_return false;
}

// The result skipped also covers a caught failure, while unrecoverable means that older sealed
// text did not open and was left untouched.
QCoro::Task<EncryptionMigration::InPlace> EncryptionMigration::resealInPlace(std::string key) {
  const std::string s = valueKey(key);
  try {
    auto raw = store_.readRaw(s);  // a value of another type goes to the field recovery there
    if (!raw || raw->empty() || raw->starts_with(sealed_value::kV3)) co_return InPlace::skipped;
    std::optional<std::string> value;
    if (raw->starts_with(sealed_value::kV2)) {
      // Without a v2 key, value stays empty and ends like text that does not open.
      if (auto v2 = co_await legacyKeys_->legacyV2Key()) {
        value = LegacyValueKeys::openV2(*v2, *raw, s);
        wipe(*v2);
      }
      if (!value) {
        appLog("[SecureStorage] v2 decryption failed for " + key + " (osVersion drift?), leaving as-is");
        co_return InPlace::unrecoverable;
      }
    } else if (raw->starts_with(sealed_value::kV1)) {
      value = co_await legacyKeys_->openV1(*raw);
      if (!value) {
        appLog("[SecureStorage] v1 decryption failed for " + key + ", skipping");
        co_return InPlace::unrecoverable;
      }
    } else {
      // No known prefix means plain text. It is copied because raw is wiped below while value
      // still has to be sealed.
      value = *raw;
    }
    WipeOnExit wipeValue(*value);
    wipe(*raw);
    const std::string sealed = store_.seal(*value, s);
    auto guard = co_await store_.lock().lock();
    // A normal write that ran meanwhile already stored the current form.
    const auto current = store_.preferenceText(s);
    if (current && current->starts_with(sealed_value::kV3)) co_return InPlace::skipped;
    store_.checkRecoveryWrite(store_.preferences().setString(s, sealed));
    co_return InPlace::encrypted;
  } catch (const std::exception& e) {
    appLog("[SecureStorage] Failed to migrate key " + key + ": " + e.what());
  }
  co_return InPlace::skipped;
}

}  // namespace kq
