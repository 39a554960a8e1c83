/*
 * Reads, writes and clears the account's credentials in secure storage, with memos in front of the
 * store for the API token, auth data and legacy-mode session token. Reads that go to the store
 * first await a migration that moves plain preference values into it. Setters and clearAll raise a
 * shared change counter, which a read compares before and after its wait to decide whether its
 * value may be memoised. In modes other than legacy the session token is read from the key
 * manager.
 */
#include "client/account/session/api_config.h"

#include <exception>
#include <utility>

#include <QtCore/QDebug>

#include "client/account/session/session_credentials.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/support/cs_chat_service.h"

namespace kq {
namespace {

using Memo = std::optional<std::string> ApiConfigMemos::*;

constexpr const char* kMigratedPlainKeys[] = {ApiConfig::kPlainApiToken, ApiConfig::kPlainAuthData,
                                              ApiConfig::kPlainPanelCookie};
// In the order clearAll removes them.
constexpr const char* kSecureEntries[] = {ApiConfig::kApiTokenEntry, ApiConfig::kAuthDataEntry,
                                          ApiConfig::kPanelCookieEntry, ApiConfig::kV2SessionTokenEntry};
// Unlike the migrated keys above, this list includes the plain session token: migration leaves
// that one alone, but clearing removes it.
constexpr const char* kPlainKeys[] = {ApiConfig::kPlainApiToken, ApiConfig::kPlainAuthData,
                                      ApiConfig::kPlainPanelCookie, ApiConfig::kPlainV2SessionToken};

// Folds an empty string into none, so callers have a single form of "no credential" to test for.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) text.reset();
  return text;
}

void scrub(std::optional<std::string>& memo) {
  // The characters have to be wiped while the string is still held; after the reset there is
  // nothing left to overwrite.
  if (memo) wipe(*memo);
  memo.reset();
}

}  // namespace

// Configs built without memos of their own share this one set, and with it the change counter and
// the migration slot.
std::shared_ptr<ApiConfigMemos> ApiConfigMemos::process() {
  static const auto memos = std::make_shared<ApiConfigMemos>();
  return memos;
}

ApiConfig::ApiConfig(ApiConfigParts parts)
    : parts_(std::move(parts)), memos_(parts_.memos ? parts_.memos : ApiConfigMemos::process()) {}

// ---- migration of the plain credentials of older versions ----

QCoro::Task<void> ApiConfig::migrate() {
  // The closure captures the store and the preferences, not this, so the migration itself does not
  // use the ApiConfig that started it.
  InFlightFuture<bool>::Start start = [&store = parts_.store, &prefs = parts_.prefs] {
    return runMigration(store, prefs);
  };
  // A run that ended in an error returns false and is not marked as one to keep.
  InFlightFuture<bool>::Keep keepSuccess = [](const bool& done) { return done; };
  SharedTask<bool> migration = InFlightFuture<bool>::run(memos_->migration, std::move(start), std::move(keepSuccess));
  (void)co_await migration;
}

// Moves one value, sealed copy first: if the write throws, the plain value is still there for a
// later run. An absent or empty value is skipped and its key left in place.
QCoro::Task<void> ApiConfig::copyPlain(SecureStorage& store, PreferencesStore& prefs, const char* plainKey,
                                      const char* entry) {
  const std::optional<std::string> value = prefs.getString(plainKey);
  if (!value || value->empty()) co_return;
  co_await store.write(entry, *value);
  store.checkRecoveryWrite(prefs.remove(plainKey));
}

QCoro::Task<bool> ApiConfig::runMigration(SecureStorage& store, PreferencesStore& prefs) {
  std::exception_ptr failure;
  try {
    // The sealed API token is the sign of a finished migration. If it is missing while a plain one
    // exists, the copying starts from the top; values already moved have no plain copy left and
    // are skipped.
    if (!co_await store.read(kApiTokenEntry)) {
      if (prefs.getString(kPlainApiToken)) {
        qDebug("[ApiConfig] Migrating auth data to secure storage...");
        co_await copyPlain(store, prefs, kPlainAuthData, kAuthDataEntry);
        co_await copyPlain(store, prefs, kPlainPanelCookie, kPanelCookieEntry);
        // Last: a sealed API token says the copies before it are done, so an interrupted run starts
        // over rather than dropping what it had not copied yet.
        co_await copyPlain(store, prefs, kPlainApiToken, kApiTokenEntry);
        qDebug("[ApiConfig] Migration completed");
      }
    } else {
      // The sealed copies are the credentials now; plain ones left beside them would stay forever.
      for (const char* plain : kMigratedPlainKeys) store.checkRecoveryWrite(prefs.remove(plain));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) qDebug("[ApiConfig] Migration error: %s", errorText(failure).c_str());
  // Errors are logged and returned as false instead of thrown, so the getters that await the
  // migration still go on to read the store.
  co_return !failure;
}

// ---- reads ----

QCoro::Task<std::optional<std::string>> ApiConfig::getSessionToken() {
  // An unset mode is an error here, because it would be unclear which of the two places holds the
  // session token.
  if (!parts_.mode) throw StateError("invalid client transport mode");
  if (*parts_.mode != ClientBootstrapTransportMode::legacy) co_return co_await parts_.keys.sessionToken();
  co_await migrate();
  // An empty memo means not known, not absent: while no token is stored, each call reads the store
  // again.
  if (!memos_->v2SessionToken) {
    const std::uint64_t changes = memos_->changes;
    std::optional<std::string> stored = nonEmpty(co_await parts_.store.read(kV2SessionTokenEntry));
    // A write or clear during the read moved the counter. This caller still gets what was read,
    // but the memo keeps the newer state.
    if (memos_->changes != changes) co_return stored;
    memos_->v2SessionToken = std::move(stored);
  }
  std::optional<std::string> token = memos_->v2SessionToken;
  co_return token;
}

QCoro::Task<std::optional<std::string>> ApiConfig::readMemoised(const char* entry, Memo memo) {
  // A held value is returned at once, without awaiting the migration or the store.
  if ((*memos_).*memo) {
    std::optional<std::string> held = (*memos_).*memo;
    co_return held;
  }
  co_await migrate();
  // Taken after the migration and right before the read, so only changes made during the read
  // itself count.
  const std::uint64_t changes = memos_->changes;
  std::optional<std::string> value = co_await parts_.store.read(entry);
  // A setter or a clear that ran during the read has the newer word.
  if (value && memos_->changes == changes) (*memos_).*memo = value;
  co_return value;
}

QCoro::Task<std::optional<std::string>> ApiConfig::getApiToken() {
  co_return co_await readMemoised(kApiTokenEntry, &ApiConfigMemos::apiToken);
}

QCoro::Task<std::optional<std::string>> ApiConfig::getAuthData() {
  co_return co_await readMemoised(kAuthDataEntry, &ApiConfigMemos::authData);
}

QCoro::Task<std::optional<std::string>> ApiConfig::getPanelCookie() {
  // The cookie has no memo, so each call goes to the store.
  co_await migrate();
  co_return co_await parts_.store.read(kPanelCookieEntry);
}

QCoro::Task<ApiCredentials> ApiConfig::readAll() {
  ApiCredentials credentials;
  credentials.apiToken = co_await getApiToken();
  credentials.authData = co_await getAuthData();
  credentials.panelCookie = co_await getPanelCookie();
  credentials.sessionToken = co_await getSessionToken();
  co_return credentials;
}

// ---- writes ----

void ApiConfig::rememberV2SessionToken(std::optional<std::string> token) {
  // Raised before the memo is set, so that a store read already under way does not overwrite the
  // new token with the old one.
  ++memos_->changes;
  memos_->v2SessionToken = nonEmpty(std::move(token));
}

void ApiConfig::removePlain(const char* key) { parts_.store.checkRecoveryWrite(parts_.prefs.remove(key)); }

QCoro::Task<void> ApiConfig::storeOrRemove(const char* entry, const char* plainKey, std::optional<std::string> value) {
  if (value && !value->empty()) {
    co_await parts_.store.write(entry, *value);
    co_return;
  }
  // None and empty both mean remove. The plain copy has to go as well: with the sealed API token
  // gone, a plain one left behind would be copied back by the next migration.
  co_await parts_.store.remove(entry);
  removePlain(plainKey);
}

QCoro::Task<void> ApiConfig::setApiToken(std::optional<std::string> token) {
  ++memos_->changes;
  // nonEmpty gets a copy because the token itself is still needed for the store. An empty token
  // clears the memo here and removes the entry below.
  memos_->apiToken = nonEmpty(token);
  co_await storeOrRemove(kApiTokenEntry, kPlainApiToken, std::move(token));
}

QCoro::Task<void> ApiConfig::setAuthData(std::optional<std::string> data) {
  ++memos_->changes;
  memos_->authData = nonEmpty(data);
  co_await storeOrRemove(kAuthDataEntry, kPlainAuthData, std::move(data));
}

QCoro::Task<void> ApiConfig::setPanelCookie(std::optional<std::string> cookie) {
  co_await storeOrRemove(kPanelCookieEntry, kPlainPanelCookie, std::move(cookie));
}

// Writes one credential after another, and a field without a value removes its entry. A throw
// leaves the later ones untouched.
QCoro::Task<void> ApiConfig::writeAll(ApiCredentials credentials) {
  co_await setApiToken(std::move(credentials.apiToken));
  co_await setAuthData(std::move(credentials.authData));
  co_await setPanelCookie(std::move(credentials.panelCookie));
  co_await saveV2SessionToken(*this, std::move(credentials.sessionToken));
}

QCoro::Task<void> ApiConfig::clearAll() {
  if (parts_.chat) co_await parts_.chat->resetForAccountChange();
  // An unset mode also compares unequal to legacy and takes this branch, where getSessionToken
  // would throw.
  if (parts_.mode != ClientBootstrapTransportMode::legacy) co_await saveV2SessionToken(*this, std::nullopt);
  // Reads that took the counter before this point will not put their old values back into the
  // memos.
  ++memos_->changes;
  scrub(memos_->apiToken);
  scrub(memos_->authData);
  scrub(memos_->v2SessionToken);
  // The sealed entries go first, then the plain keys, including those that were never migrated.
  for (const char* entry : kSecureEntries) co_await parts_.store.remove(entry);
  for (const char* plain : kPlainKeys) removePlain(plain);
}

}  // namespace kq
