// The store's face of its field backups: the operations other subsystems call, handed to the
// installed backup hook, and the keyed tags under the current write key.
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

// The tagsFor callback is set even with no backups, because calling an empty std::function throws
// std::bad_function_call; here each lookup gives an empty list.
QCoro::Task<SettleView> NoFieldBackups::readSettledMarkers(std::string) {
  SettleView view;
  view.tagsFor = [](const std::string&) { return std::vector<std::string>{}; };
  co_return view;
}

// Keeps identityBackups_ from outliving the hook it points into. If the installed hook A is also
// the identity pointer and a hook of another type replaces it, the pointer is cleared; if the
// pointer was set separately to B, it stays.
void SecureStorage::setFieldBackupHook(std::unique_ptr<FieldBackupHook> hook) {
  if (auto* fields = dynamic_cast<FieldBackups*>(hook.get())) {
    identityBackups_ = fields;
  } else if (identityBackups_ && identityBackups_ == backups_.get()) {
    identityBackups_ = nullptr;  // it goes with the hook it was
  }
  // Destroys the previous hook, so the pointer comparison above has to come first.
  backups_ = std::move(hook);
}

QCoro::Task<bool> SecureStorage::backupStateValue(std::string key, std::string reason) {
  // Cache keys and identity slots are refused even when protected. The throw happens inside the
  // coroutine, so the caller sees it on awaiting the task.
  if (!isProtectedKey(key) || isCacheKey(key) || isIdentitySlot(key))
    throw ArgumentError("key: not a protected state value");
  co_await awaitReady(key);
  const ordered_json value = storedPreferenceValue(prefs_, valueKey(key));
  if (value.is_null()) co_return false;
  std::vector<std::string> noLabels;
  const BackupWrite result = co_await backups_->backupField(key, value, std::move(reason), true, std::move(noLabels));
  // False covers both an absent value and every backup result other than written, so callers
  // cannot tell these apart.
  co_return result == BackupWrite::written;
}

QCoro::Task<bool> SecureStorage::backupUnreadableValue(std::string key, std::string reason) {
  co_return co_await backupStateValue(std::move(key), std::move(reason));
}

QCoro::Task<void> SecureStorage::runRecoveryPass() { co_await backups_->runRecoveryPass(); }

QCoro::Task<void> SecureStorage::expireBackups() { co_await backups_->expireBackups(); }

QCoro::Task<std::vector<RestorableBackup>> SecureStorage::listRestorableBackups(std::string key) {
  co_return co_await backups_->listRestorableBackups(std::move(key));
}

QCoro::Task<SettleView> SecureStorage::readSettledMarkers(std::string key) {
  co_return co_await backups_->readSettledMarkers(std::move(key));
}

QCoro::Task<bool> SecureStorage::settleOwnerMergedValue(std::string key, std::string item, std::int64_t seconds) {
  co_return co_await backups_->settleOwnerMergedValue(std::move(key), std::move(item), seconds);
}

std::optional<Bytes> SecureStorage::diagnosticTagKey() const {
  if (!writeKey_) return std::nullopt;
  // The kq:: qualifier is needed: the member of the same name would otherwise hide the free
  // function.
  return kq::diagnosticTagKey(*writeKey_);
}

std::optional<std::string> SecureStorage::restoreTag(std::string_view identity) const {
  auto tagKey = diagnosticTagKey();
  if (!tagKey) return std::nullopt;
  std::string text(kRestoreTagLabel);
  // The zero byte marks where the label ends and the identity begins. It is pushed as a char
  // because appending the literal "\0" would add nothing.
  text.push_back('\0');
  text += identity;
  std::string tag = hmacSha256Tag(*tagKey, text);
  // Both the tag key and the text holding the identity are wiped, since destroying them does not
  // clear their memory.
  wipe(*tagKey);
  wipe(text);
  return tag;
}

std::optional<std::string> SecureStorage::diagTagFor(std::string_view value) const {
  auto tagKey = diagnosticTagKey();
  if (!tagKey) return std::nullopt;
  std::string tag = hmacSha256Tag(*tagKey, value);
  wipe(*tagKey);
  return tag;
}

// Tries the current write key and the V3 form only; learned and derived keys are not consulted.
std::optional<std::string> SecureStorage::openWithWriteKey(std::string_view raw, std::string_view context) const {
  if (!writeKey_) return std::nullopt;
  return sealed_value::openWith(*writeKey_, raw, context, sealed_value::kV3);
}

// Without a write key the list can still hold learned and derived keys, so its first element is
// not necessarily the write key. A key held in two places appears twice.
std::vector<Bytes> SecureStorage::keysAtHand() const {
  std::vector<Bytes> keys;
  if (writeKey_) keys.push_back(*writeKey_);
  for (const auto& learned : learned_) keys.push_back(learned.key);
  for (const auto& [memoKey, key] : derivedKeys_) keys.push_back(key);
  return keys;
}

}  // namespace kq
