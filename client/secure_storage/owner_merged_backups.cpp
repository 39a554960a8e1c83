/*
 * Opens, lists and consumes the backup copies of owner-merged fields, and keeps the marks that
 * tell which items were deleted. Preopening fills a cache of opened copies, listing answers from
 * that cache or tries the keys at hand, and each listed copy carries a closure that consumes it
 * later. Marks are HMAC tags kept in the same backup record as the copies, each with the tag of
 * the key that wrote it, so the record never shows the deleted item itself. Changes to the record
 * are made under the store's lock after reloading the preferences. A record with "reset_at" is
 * treated as having nothing to list or to guard.
 */
#include "client/secure_storage/owner_merged_backups.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

// Item tags and writer tags share this length. Stored tags are matched as whole text, so another
// value would stop old marks from matching.
constexpr std::size_t kSettleTagBytes = 16;

// A zero byte goes before each part, so the borders count: parts "ab","c" and "a","bc" give
// different texts. This holds as long as no part contains a zero byte.
std::string taggedText(std::string_view label, std::initializer_list<std::string_view> parts) {
  std::string text(label);
  for (const auto part : parts) {
    text.push_back('\0');
    text += part;
  }
  return text;
}

// The joined text holds the item in the clear and is wiped once the tag exists.
std::string settleTag(const Bytes& tagKey, std::string_view field, std::string_view item) {
  std::string text = taggedText(kSettleTagLabel, {field, item});
  std::string tag = hmacSha256Tag(tagKey, text, kSettleTagBytes);
  wipe(text);
  return tag;
}

// Depends on the key and the field but not on an item, so all marks one key writes for a field
// carry the same writer tag.
std::string settledByTag(const Bytes& tagKey, std::string_view field) {
  return hmacSha256Tag(tagKey, taggedText(kSettledByTagLabel, {field}), kSettleTagBytes);
}

// Keeps only positive integer times: {"a": 5, "b": 0, "c": "7"} gives just a. A missing or
// misshapen "settled" reads as no marks.
std::map<std::string, std::int64_t> settledEntries(const ordered_json& record) {
  std::map<std::string, std::int64_t> out;
  const auto it = record.find("settled");
  if (it == record.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e->is_number_integer() && e->get<std::int64_t>() > 0) out[e.key()] = e->get<std::int64_t>();
  return out;
}

// "settled_by" as an object of tags, or the older single text for every settled tag ("*": none).
std::map<std::string, std::string> settledByEntries(const ordered_json& record,
                                                    const std::map<std::string, std::int64_t>& settled) {
  std::map<std::string, std::string> out;
  const auto it = record.find("settled_by");
  if (it == record.end()) return out;
  if (it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_string()) out[e.key()] = e->get<std::string>();
  } else if (it->is_string() && it->get<std::string>() != "*") {
    // The single text named one writer for the whole record, so it is spread over each settled
    // tag. With "*" the map stays empty and the marks count as having no known writer.
    for (const auto& [tag, seconds] : settled) out[tag] = it->get<std::string>();
  }
  return out;
}

std::optional<std::int64_t> settledLost(const ordered_json& record) {
  const auto it = record.find("settled_lost");
  if (it == record.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1) return std::nullopt;
  return it->get<std::int64_t>();
}

// The tag keys behind a settle view, wiped when the last view goes.
struct HeldTagKeys {
  // Settled-by tag and tag key, as settleTagKeys returns them.
  std::vector<std::pair<std::string, Bytes>> keys;
  ~HeldTagKeys() {
    for (auto& [by, key] : keys) wipe(key);
  }
};

// A mark only matters while there are copies an item could come back from.
bool guardable(const std::optional<ordered_json>& record) {
  return record && !record->contains("reset_at") && recordHasCopies(*record);
}

}  // namespace

OwnerMergedBackups::~OwnerMergedBackups() {
  for (auto& [key, opened] : opened_) wipe(opened.text);
}

std::string OwnerMergedBackups::cacheKey(const std::string& backupKey, const BackupEntry& entry) {
  return backupKey + "|" + entry.rawSha256;
}

// Unlike listing, this does not turn derivation off, so copies that need it can be in the cache
// before the owner asks. A copy that does not open is not remembered and gets another try when
// listed.
QCoro::Task<void> OwnerMergedBackups::preopenOwnerBackups(std::string field) {
  const std::string backupKey = backupKeyFor(field);
  const auto record = backups_.readRecord(backupKey);
  if (!record || record->contains("reset_at")) co_return;
  for (const auto& entry : parseBackupRecord(*record)) {
    const std::string key = cacheKey(backupKey, entry);
    if (opened_.count(key)) continue;
    auto opened = co_await backups_.openBackupEntry(backupKey, storage_keys::valueKey(field), entry, true);
    if (opened) opened_[key] = std::move(*opened);
  }
}

QCoro::Task<std::vector<RestorableBackup>> OwnerMergedBackups::listRestorableBackups(std::string field) {
  co_await backups_.store_.awaitReady(field);
  std::vector<RestorableBackup> out;
  const std::string backupKey = backupKeyFor(field);
  const auto record = backups_.readRecord(backupKey);
  if (!record || record->contains("reset_at")) co_return out;
  for (const auto& entry : parseBackupRecord(*record)) {
    std::optional<BackupOpenResult> opened;
    // The cached result is copied, not taken, so listing again before a restore still finds it.
    if (const auto cached = opened_.find(cacheKey(backupKey, entry)); cached != opened_.end()) {
      opened = cached->second;
    } else {
      // Listing never derives: only the keys at hand and derivations already done are tried.
      opened = co_await backups_.openBackupEntry(backupKey, storage_keys::valueKey(field), entry, false, std::nullopt,
                                                 false);
    }
    if (!opened) continue;
    const std::string via = opened->via;
    // The closure keeps its own field, entry and via but points back to this object, which has to
    // outlive the returned list.
    out.push_back(RestorableBackup{std::move(opened->text),
                                   [this, field, entry, via] { return restoreCopy(field, entry, via); }});
  }
  co_return out;
}

// True means the copy is no longer in the record, whether this call consumed it or it was already
// gone. False means it may still be there and can be tried again.
QCoro::Task<bool> OwnerMergedBackups::restoreCopy(std::string field, BackupEntry entry, std::string via) {
  const std::string backupKey = backupKeyFor(field);
  enum class Outcome { gone, consumed, failed } outcome = Outcome::failed;
  {
    // Held over reload, check and consume, so no other holder of the lock can change the record in
    // between. The block ends before the event is recorded.
    auto guard = co_await backups_.store_.lock().lock();
    try {
      backups_.prefs_.reload();
      const auto record = backups_.readRecord(backupKey);
      if (!record || !recordHoldsCopy(*record, entry)) {
        outcome = Outcome::gone;
      } else if (backups_.consumeBackupEntry(backupKey, entry, via)) {
        outcome = Outcome::consumed;
      }
    } catch (const std::exception&) {
      outcome = Outcome::failed;
    }
  }
  // The cached text stays after a failure, so a later listing can offer the copy again.
  if (outcome == Outcome::failed) co_return false;
  opened_.erase(cacheKey(backupKey, entry));
  // Only the call that really consumed the copy reports it; finding it gone stays silent.
  if (outcome == Outcome::consumed) {
    backups_.status_.noteWarning("state_restore[" + field + "]=" + via);
    ordered_json fields{{"key", field}, {"via", via}};
    co_await backups_.store_.recordStorageEvent("state_restored", std::move(fields));
  }
  co_return true;
}

// The caller owns the returned tag keys and has to wipe them, as HeldTagKeys does. The store keys
// are wiped here as soon as the tag key is derived.
std::vector<std::pair<std::string, Bytes>> OwnerMergedBackups::settleTagKeys(const std::string& field) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::vector<Bytes> keys = backups_.store_.keysAtHand();
  for (auto& key : keys) {
    Bytes tagKey = diagnosticTagKey(key);
    wipe(key);
    std::string by = settledByTag(tagKey, field);
    if (std::any_of(out.begin(), out.end(), [&](const auto& known) { return known.first == by; })) {
      wipe(tagKey);
      continue;
    }
    out.emplace_back(std::move(by), std::move(tagKey));
  }
  return out;
}

QCoro::Task<SettleView> OwnerMergedBackups::readSettledMarkers(std::string field) {
  co_await backups_.store_.awaitReady(field);
  SettleView view;
  const auto record = backups_.readRecord(backupKeyFor(field));
  if (!record) {
    view.tagsFor = [](const std::string&) { return std::vector<std::string>{}; };
    co_return view;
  }
  view.settled = settledEntries(*record);
  const auto by = settledByEntries(*record, view.settled);
  const auto held = std::make_shared<HeldTagKeys>();
  held->keys = settleTagKeys(field);
  const auto& keys = held->keys;
  view.lost = settledLost(*record);
  // The stored "settled_lost" time counts as one lost mark, however many marks were folded into
  // it.
  view.lostCount = view.lost ? 1 : 0;
  // Example: marks a at 100 and b at 200, only a with a writer at hand, and "settled_lost" 150.
  // Then a stays matchable, b raises lost to 200, and lostCount is 2.
  for (const auto& [tag, seconds] : view.settled) {
    const auto writer = by.find(tag);
    const bool atHand = writer != by.end() && std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
                          return k.first == writer->second;
                        });
    if (atHand) continue;
    // A mark of a key no longer at hand cannot be matched: everything up to its time counts as settled.
    view.lost = std::max(view.lost.value_or(0), seconds);
    ++view.lostCount;
  }
  // Sharing the held keys lets copies of the view work until the last one goes. An item gets one
  // tag per key, since any of them may have written its mark.
  view.tagsFor = [held, field](const std::string& item) {
    std::vector<std::string> tags;
    for (const auto& [by, tagKey] : held->keys) tags.push_back(settleTag(tagKey, field, item));
    return tags;
  };
  co_return view;
}

// Returns false when there are no copies to guard, true once the mark is stored or covered, and
// throws when the record could not be updated.
QCoro::Task<bool> OwnerMergedBackups::settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds) {
  if (!isOwnerMergedKey(field)) throw ArgumentError("key: not an owner-merged value");
  co_await backups_.store_.awaitReady(field);
  auto tagKey = backups_.store_.diagnosticTagKey();
  if (!tagKey) throw StateError("secure storage has no write key");
  const std::string x = settleTag(*tagKey, field, item);
  const std::string y = settledByTag(*tagKey, field);
  wipe(*tagKey);
  wipe(item);
  const std::string backupKey = backupKeyFor(field);
  enum class Outcome { unguarded, settled, failed } outcome = Outcome::failed;
  {
    auto guard = co_await backups_.store_.lock().lock();
    // A cheap way out before reloading. The same test runs again below because the reload may
    // bring in a different record.
    if (!guardable(backups_.readRecord(backupKey))) co_return false;
    try {
      backups_.prefs_.reload();
      auto record = backups_.readRecord(backupKey);
      if (!guardable(record)) {
        outcome = Outcome::unguarded;
      } else {
        auto settled = settledEntries(*record);
        auto by = settledByEntries(*record, settled);
        // The same key has already marked this item at this time or later, so nothing is written.
        if (settled.count(x) && settled[x] >= seconds && by.count(x) && by[x] == y) {
          outcome = Outcome::settled;
        } else {
          // A mark's time never moves back: with 500 stored, a call with 300 keeps 500.
          settled[x] = std::max(settled.count(x) ? settled[x] : 0, seconds);
          by[x] = y;
          std::vector<std::pair<std::string, std::int64_t>> order(settled.begin(), settled.end());
          // Newest first, so the cut below removes the oldest marks; equal times keep their tag
          // order.
          std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
          std::optional<std::int64_t> lost = settledLost(*record);
          // Marks beyond the cap survive as one time. With 257 marks, the oldest at 100 and
          // "settled_lost" 80, that mark goes and "settled_lost" becomes 100.
          for (std::size_t i = kMaxSettled; i < order.size(); ++i) lost = std::max(lost.value_or(0), order[i].second);
          if (order.size() > kMaxSettled) order.resize(kMaxSettled);
          ordered_json settledJson = ordered_json::object();
          ordered_json byJson = ordered_json::object();
          // Writers are kept only for the marks that stay. This also turns the older single text
          // into an object.
          for (const auto& [tag, at] : order) {
            settledJson[tag] = at;
            if (by.count(tag)) byJson[tag] = by[tag];
          }
          (*record)["settled"] = std::move(settledJson);
          (*record)["settled_by"] = std::move(byJson);
          if (lost) (*record)["settled_lost"] = *lost;
          else record->erase("settled_lost");
          backups_.store_.checkRecoveryWrite(backups_.prefs_.setString(backupKey, record->dump()));
          outcome = Outcome::settled;
        }
      }
    } catch (const std::exception&) {
      outcome = Outcome::failed;
    }
  }
  // Thrown after the lock is released; a plain false would read as "nothing to guard".
  if (outcome == Outcome::failed) throw StateError("secure storage backup failed");
  co_return outcome == Outcome::settled;
}

}  // namespace kq
