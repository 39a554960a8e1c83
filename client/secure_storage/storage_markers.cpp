// The store's plain markers beside the sealed values: the rescue memo that keeps the fallback
// search from deriving keys that already failed on the same stored text, and the marker of a
// logout whose server-side revocation is still pending.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"
#include "client/secure_storage/storage_tags.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

constexpr std::int64_t kMemoMaxAgeSeconds = 2'592'000;  // 30 days
constexpr std::size_t kMemoMaxTags = 32;
constexpr std::size_t kMemoMaxEntries = 64;

std::optional<std::int64_t> integerAt(const ordered_json& object, const char* field) {
  const auto it = object.find(field);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

bool isLive(const ordered_json& entry, std::int64_t now) {
  if (!entry.is_object()) return false;
  const auto at = integerAt(entry, "at");
  return at && *at > now - kMemoMaxAgeSeconds;
}

ordered_json decodeObject(const std::optional<std::string>& text) {
  if (!text) return ordered_json::object();
  auto doc = ordered_json::parse(*text, nullptr, false);
  return !doc.is_discarded() && doc.is_object() ? doc : ordered_json::object();
}

// Drops dead entries, then the oldest while there are too many.
void pruneMemo(ordered_json& memo, std::int64_t now) {
  for (auto it = memo.begin(); it != memo.end();) {
    if (isLive(*it, now)) {
      ++it;
    } else {
      it = memo.erase(it);
    }
  }
  while (memo.size() > kMemoMaxEntries) {
    auto oldest = memo.begin();
    for (auto it = memo.begin(); it != memo.end(); ++it)
      if (*integerAt(*it, "at") < *integerAt(*oldest, "at")) oldest = it;
    memo.erase(oldest);
  }
}

bool holdsPendingLogout(const std::optional<ordered_json>& journal) {
  if (!journal || !journal->is_object()) return false;
  for (const auto& entry : *journal) {
    if (entry.is_object() && entry.contains("action") && entry["action"] == "auth.logout") return true;
  }
  return false;
}

}  // namespace

std::string SecureStorage::rescueMemoFingerprint(std::string_view storedText) {
  return hexEncode(CryptoService::sha256(storedText)).substr(0, 16);
}

std::optional<std::string> SecureStorage::rescueMemoTag(const std::vector<std::string>& inputs) const {
  auto key = tagKey();
  if (!key) return std::nullopt;
  // The inputs are those of a key derivation: the joined text is wiped as the password would be.
  std::string text(kRescueMemoLabel);
  text += '\0';
  text += "p:";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) text += ':';
    text += inputs[i];
  }
  std::string tag = hmacSha256Tag(*key, text);
  wipe(text);
  wipe(*key);
  return tag;
}

std::set<std::string> SecureStorage::rescueMemoTriedTags(const std::string& storeKey, std::string_view storedText) const {
  std::set<std::string> tags;
  const ordered_json memo = decodeObject(preferenceText(kRescueMemo));
  const auto entry = memo.find(storeKey);
  if (entry == memo.end() || !isLive(*entry, nowSeconds())) return tags;
  if (!entry->contains("sha") || (*entry)["sha"] != rescueMemoFingerprint(storedText)) return tags;
  const auto tried = entry->find("tried");
  if (tried == entry->end() || !tried->is_array()) return tags;
  for (const auto& tag : *tried)
    if (tag.is_string()) tags.insert(tag.get<std::string>());
  return tags;
}

QCoro::Task<void> SecureStorage::recordRescueMemo(std::string storeKey, std::string fingerprint,
                                                  std::vector<std::string> tags) {
  if (!prefsLoaded_) co_return;
  auto guard = co_await lock_.lock();
  try {
    reloadPreferences();
    ordered_json memo = decodeObject(preferenceText(kRescueMemo));
    const std::int64_t now = nowSeconds();
    ordered_json list = ordered_json::array();
    if (const auto old = memo.find(storeKey); old != memo.end() && isLive(*old, now) && old->contains("sha") &&
                                              (*old)["sha"] == fingerprint) {
      if (const auto tried = old->find("tried"); tried != old->end() && tried->is_array())
        for (const auto& tag : *tried)
          if (tag.is_string()) list.push_back(tag);
    }
    for (const auto& tag : tags)
      if (std::find(list.begin(), list.end(), ordered_json(tag)) == list.end()) list.push_back(tag);
    while (list.size() > kMemoMaxTags) list.erase(list.begin());
    memo[storeKey] = ordered_json{{"sha", fingerprint}, {"tried", std::move(list)}, {"at", now}};
    pruneMemo(memo, now);
    prefs_.setString(kRescueMemo, memo.dump());
  } catch (const std::exception&) {
    // The memo only saves work; a lost update costs a derivation later.
  }
}

QCoro::Task<void> SecureStorage::pruneRescueMemo() {
  if (!prefsLoaded_ || !prefs_.contains(kRescueMemo)) co_return;
  auto guard = co_await lock_.lock();
  try {
    reloadPreferences();
    const auto text = preferenceText(kRescueMemo);
    if (!text) co_return;
    auto doc = ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      prefs_.remove(kRescueMemo);
      co_return;
    }
    const std::size_t before = doc.size();
    pruneMemo(doc, nowSeconds());
    if (doc.size() == before) co_return;
    if (doc.empty()) {
      prefs_.remove(kRescueMemo);
    } else {
      prefs_.setString(kRescueMemo, doc.dump());
    }
  } catch (const std::exception&) {
  }
}

QCoro::Task<std::optional<Bytes>> SecureStorage::deriveRescueKey(std::vector<std::string> parts, bool alternative) {
  if (!salt_ || !saltTag_) co_return std::nullopt;
  {
    std::string password;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) password += ':';
      password += parts[i];
    }
    const bool derivedBefore = memo_.count(derivationMemoKey(password, *saltTag_)) > 0;  // done or in flight
    wipe(password);
    if (!derivedBefore && alternative) {
      if (rescueBudget_ <= 0) co_return std::nullopt;
      --rescueBudget_;
    }
  }
  std::optional<Bytes> key;
  try {
    key = co_await deriveMachineKey(std::move(parts));
  } catch (const std::exception&) {
    key.reset();
  }
  co_return key;
}

QCoro::Task<void> SecureStorage::syncLogoutRevocationMarker(std::optional<ordered_json> journal) {
  if (!holdsPendingLogout(journal)) {
    co_await removeMarkerQuietly(kLogoutRevocationPending);
    co_return;
  }
  bool failed = false;
  {
    auto guard = co_await lock_.lock();
    const bool existed = prefs_.contains(kLogoutRevocationPending);
    try {
      // The first pending logout's time stays.
      std::string text = preferenceText(kLogoutRevocationPending).value_or(ordered_json{{"since", nowSeconds()}}.dump());
      checkRecoveryWrite(prefs_.setString(kLogoutRevocationPending, text));
    } catch (const std::exception&) {
      failed = true;
      if (!existed) {
        try {
          prefs_.remove(kLogoutRevocationPending);
        } catch (const std::exception&) {
        }
      }
      reloadIdentityStorage();
    }
  }
  if (failed) throw StateError("logout pending marker commit failed");
}

void SecureStorage::reloadIdentityStorage() {
  try {
    reloadPreferences();
  } catch (const std::exception&) {
    for (const char* slot : {"security_client_identity_pending_operation", "security_client_identity_key_bundle",
                             "security_client_identity_auth_operations", "security_desktop_qr_login_operation",
                             "security_client_mutation_operations", "security_device_id_migration_v1"})
      identityReloadSet_.insert(slot);
    throw StateError("identity storage reload failed");
  }
  identityReloadSet_.clear();
}

std::int64_t SecureStorage::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

std::optional<Bytes> SecureStorage::tagKey() const {
  if (!writeKey_) return std::nullopt;
  return diagnosticTagKey(*writeKey_);
}

void wireStorageMarkers(SecureStorage& store) {
  store.addPostInitTask("prune_rescue_memo", [&store] { return store.pruneRescueMemo(); });
  store.setIdentityJournalSink([](std::string tag, std::string message) {
    spawnDetached(ErrorJournal::instance().append(std::move(tag), std::move(message)), "SecureStorage.identityJournal");
  });
}

}  // namespace kq
