/*
 * Builds, reads and amends the JSON records that keep values which could not be opened. A record
 * has a primary copy in its own "raw" and, for merge fields, extra copies in "more".
 * storedPreferenceValue gives a preference the JSON form that buildBackupRecord takes;
 * decodeBackupRecord and parseBackupRecord go the other way, from stored text to entries. An entry
 * is later found again by its raw text, in recordHoldsCopy and withTriedTags. Changes are made on
 * copies and returned, so nothing is kept until the caller stores the result.
 */
#include "client/secure_storage/backup_record.h"

#include <algorithm>

#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/text_units.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

// These two limits trim "more" in buildBackupRecord, counted in copies and in UTF-16 units.
constexpr std::size_t kMaxExtraCopies = 3;
constexpr std::size_t kMaxCopyCharacters = 196608;
// These two only decide what backupSizeWarning reports; nothing is dropped because of them.
constexpr std::size_t kFenceCopiesWarning = 16;
constexpr std::size_t kFenceBytesWarning = 1048576;

std::optional<std::int64_t> intAt(const ordered_json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The pointer refers into the object and holds only until that member is changed or removed.
const std::string* textAt(const ordered_json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Code that reads copy["raw"] from a const value relies on this test, because the const operator[]
// requires the key to exist.
bool isCopyObject(const ordered_json& value) { return value.is_object() && textAt(value, "raw"); }

// Requires a textual "raw", which both uses in parseBackupRecord have tested. A missing hash is
// computed from the text, so comparisons by hash work for such copies too.
BackupEntry entryOf(const ordered_json& object, bool primary) {
  BackupEntry entry;
  entry.raw = *textAt(object, "raw");
  const std::string* hash = textAt(object, "raw_sha256");
  entry.rawSha256 = hash ? *hash : sha256Hex(entry.raw);
  if (const auto it = object.find("tried"); it != object.end() && it->is_array())
    for (const auto& tag : *it)
      if (tag.is_string()) entry.tried.insert(tag.get<std::string>());
  entry.primary = primary;
  return entry;
}

// Counts the record's own "raw" plus the given extras. The record's stored "more" is ignored, so a
// caller can measure a new list before putting it in. Each element must satisfy isCopyObject.
std::size_t copyCharacters(const ordered_json& record, const ordered_json& more) {
  std::size_t total = 0;
  if (const std::string* raw = textAt(record, "raw")) total += utf16Length(*raw);
  for (const auto& copy : more) total += utf16Length(copy["raw"].get_ref<const std::string&>());
  return total;
}

std::string rawTypeOf(const ordered_json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  // Must come before is_number, which is also true for integers.
  if (value.is_number_integer()) return "int";
  if (value.is_number()) return "double";
  if (value.is_array()) return "list";
  if (value.is_object()) return "map";
  return "null";
}

}  // namespace

std::string backupKeyFor(std::string_view field) {
  const std::string_view prefix =
      storage_keys::isIdentitySlot(field) ? kIdentityQuarantinePrefix : kUnreadableBackupPrefix;
  return std::string(prefix) + std::string(field);
}

bool isOwnerMergedKey(std::string_view field) {
  return field == "payment_plan_order_submission_fences" || field == "user_subscriptions";
}

// The mutation operations collect extra copies without being an owner-merged key, so the two
// predicates are not interchangeable.
bool isMergeField(std::string_view field) {
  return field == "security_client_mutation_operations" || isOwnerMergedKey(field);
}

std::string storedValueFormat(std::string_view text) {
  if (text.starts_with("ENCv3:")) return "ENCv3";
  if (text.starts_with("ENCv2:")) return "ENCv2";
  if (text.starts_with("ENC:")) return "ENCv1";
  return "other";
}

std::string hmacSha256Tag(const Bytes& tagKey, std::string_view text, std::size_t bytes) {
  const Bytes mac = CryptoService::hmacSha256(tagKey, text);
  // The default of 4 bytes gives 8 hex digits; a request beyond the MAC's 32 bytes is cut to 64
  // digits.
  return hexEncode(std::span(mac.data(), std::min(bytes, mac.size())));
}


ordered_json storedPreferenceValue(const PreferencesStore& prefs, const std::string& key) {
  if (!prefs.contains(key)) return nullptr;
  // Each typed getter refuses the other types, so they are asked in turn.
  try {
    if (auto text = prefs.getString(key)) return *text;
  } catch (const PreferencesTypeException&) {
  }
  try {
    if (auto i = prefs.getInt(key)) return *i;
  } catch (const PreferencesTypeException&) {
  }
  try {
    if (auto b = prefs.getBool(key)) return *b;
  } catch (const PreferencesTypeException&) {
  }
  try {
    if (auto list = prefs.getStringList(key)) return *list;
  } catch (const PreferencesTypeException&) {
  }
  // A value that all four getters refuse gives null, just like an absent key.
  return nullptr;
}

// The text "7" and the integer 7 both give 7 and so the same hash; "raw_type" in the record tells
// them apart.
std::string rawTextOf(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<ordered_json> decodeBackupRecord(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::vector<BackupEntry> parseBackupRecord(const ordered_json& record) {
  std::vector<BackupEntry> entries;
  if (!record.is_object()) return entries;
  // Only the first entry can be primary, and it is missing when the record has no textual "raw".
  // buildBackupRecord therefore checks the flag before using the front entry.
  if (textAt(record, "raw")) entries.push_back(entryOf(record, true));
  if (const auto it = record.find("more"); it != record.end() && it->is_array())
    for (const auto& copy : *it)
      if (isCopyObject(copy)) entries.push_back(entryOf(copy, false));
  return entries;
}

// Matches by text and not by position, since trimming can shift or drop elements of "more".
bool recordHoldsCopy(const ordered_json& record, const BackupEntry& entry) {
  if (!record.is_object()) return false;
  if (entry.primary) {
    const std::string* raw = textAt(record, "raw");
    return raw && *raw == entry.raw;
  }
  const auto it = record.find("more");
  if (it == record.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const ordered_json& copy) { return isCopyObject(copy) && copy["raw"] == entry.raw; });
}

bool recordHasCopies(const ordered_json& record) { return !parseBackupRecord(record).empty(); }

bool hasMark(const ordered_json& record, std::string_view mark) { return record.is_object() && record.contains(mark); }

bool primaryCopyDue(const ordered_json& record, std::int64_t now) {
  const auto at = intAt(record, "quarantined_at");
  // The limit itself counts as due: with now 3000000 the bound is 408000, so a copy from 408000 is
  // due and one from 408001 is not. Without an integer time a copy never becomes due.
  return textAt(record, "raw") && at && *at <= now - kBackupMaxAgeSeconds;
}

bool extraCopyDue(const ordered_json& copy, std::int64_t now) {
  if (!isCopyObject(copy)) return false;
  const auto at = intAt(copy, "quarantined_at");
  return at && *at <= now - kBackupMaxAgeSeconds;
}

// Either extends the existing record or starts a new one that replaces it whole. A merge field is
// extended as long as the record has a copy; another field only when the same value is backed up
// again.
ordered_json buildBackupRecord(const std::optional<ordered_json>& existing, const BackupRecordInput& in) {
  const std::string raw = rawTextOf(in.raw);
  const std::string hash = sha256Hex(raw);
  // The count carries on even when a fresh record is started below.
  const std::int64_t previousCount = existing ? intAt(*existing, "count").value_or(0) : 0;
  const ordered_json tried(in.tried);
  // A record marked "reset_at" is not extended, and its copies are not considered.
  const bool mergeable = in.keepHistory && existing && !existing->contains("reset_at");
  const bool mergeField = isMergeField(in.field);
  const std::vector<BackupEntry> copies = mergeable ? parseBackupRecord(*existing) : std::vector<BackupEntry>{};
  // Points into copies, which must stay unchanged while it is used.
  const BackupEntry* primary = !copies.empty() && copies.front().primary ? &copies.front() : nullptr;

  bool add = false;
  if (mergeable && mergeField) {
    add = !copies.empty();
  } else if (mergeable) {
    // A repeated backup of the same unreadable value only counts.
    add = primary && primary->rawSha256 == hash && !existing->contains("superseded_at") &&
          !primaryCopyDue(*existing, in.now);
  }
  if (add) {
    ordered_json record = *existing;
    // Only the count and the "last_" members move. The first reason and time stay, so a repeated
    // backup does not postpone the expiry of the primary copy.
    record["count"] = previousCount + 1;
    record["last_reason"] = in.reason;
    record["last_quarantined_at"] = in.now;
    record["last_raw_sha256"] = hash;
    // A value already held, as primary or extra, is only counted and not stored twice.
    const bool known = std::any_of(copies.begin(), copies.end(), [&](const BackupEntry& e) { return e.rawSha256 == hash; });
    if (mergeField && !known) {
      // Rebuilt from well-formed copies only, as copyCharacters reads "raw" from each element
      // without a test.
      ordered_json more = ordered_json::array();
      if (const auto it = existing->find("more"); it != existing->end() && it->is_array())
        for (const auto& copy : *it)
          if (isCopyObject(copy)) more.push_back(copy);
      more.push_back(ordered_json{
          {"raw", raw}, {"raw_sha256", hash}, {"quarantined_at", in.now}, {"reason", in.reason}, {"tried", tried}});
      // The submission fences are never trimmed here; backupSizeWarning reports their growth
      // instead.
      if (in.field != "payment_plan_order_submission_fences") {
        // The oldest extras go first: a fourth copy pushes out the first. With a primary of 100000
        // characters and extras of 60000 and 50000, the total of 210000 exceeds 196608, so the
        // 60000 one goes. The newest extra stays even if it is too large alone, and the primary is
        // not touched.
        while (more.size() > kMaxExtraCopies || (more.size() > 1 && copyCharacters(record, more) > kMaxCopyCharacters))
          more.erase(more.begin());
      }
      record["more"] = std::move(more);
    }
    return record;
  }

  // "raw_length" counts bytes, unlike the limits above, which count UTF-16 units.
  ordered_json record{{"version", 1},
                      {"slot", in.field},
                      {"reason", in.reason},
                      {"quarantined_at", in.now},
                      {"count", previousCount + 1},
                      {"mode", in.mode},
                      {"kid", in.kid},
                      {"host_class", in.hostClass},
                      {"raw_type", rawTypeOf(in.raw)},
                      {"raw_format", in.raw.is_string() ? storedValueFormat(raw) : std::string("non_string")},
                      {"raw_length", raw.size()},
                      {"raw_sha256", hash},
                      {"raw", raw},
                      {"tried", tried}};
  // The old primary's text is lost with its record, so its hash is noted, unless that copy was
  // already marked superseded.
  if (primary && !mergeField && !existing->contains("superseded_at"))
    record["replaced_raw_sha256"] = primary->rawSha256;
  return record;
}

std::optional<std::string> backupSizeWarning(const ordered_json& record) {
  ordered_json more = ordered_json::array();
  if (const auto it = record.find("more"); it != record.end() && it->is_array())
    for (const auto& copy : *it)
      if (isCopyObject(copy)) more.push_back(copy);
  // Both limits are exclusive: 16 extras give no warning, 17 give "copies". The count is tested
  // first, so it wins when both are exceeded.
  if (more.size() > kFenceCopiesWarning) return "copies";
  if (copyCharacters(record, more) > kFenceBytesWarning) return "bytes";
  return std::nullopt;
}

std::optional<ordered_json> withTriedTags(const ordered_json& record, const BackupEntry& entry,
                                          const std::vector<std::string>& tags) {
  if (!record.is_object()) return std::nullopt;
  ordered_json updated = record;
  // Points into updated, either at the record itself or at one element of "more", so that one
  // piece of code below serves both kinds of copy.
  ordered_json* copy = nullptr;
  if (entry.primary) {
    const std::string* raw = textAt(updated, "raw");
    if (raw && *raw == entry.raw) copy = &updated;
  } else if (auto it = updated.find("more"); it != updated.end() && it->is_array()) {
    for (auto& element : *it) {
      if (isCopyObject(element) && element["raw"] == entry.raw) {
        copy = &element;
        break;
      }
    }
  }
  if (!copy) return std::nullopt;
  ordered_json tried = ordered_json::array();
  // A "tried" that is missing or not an array is replaced by a new list.
  if (const auto it = copy->find("tried"); it != copy->end() && it->is_array()) tried = *it;
  // Tags already listed are skipped and new ones go to the end, so trimming from the front drops
  // the oldest: 63 tags and 3 new ones make 66, and the first two go.
  for (const auto& tag : tags)
    if (std::find(tried.begin(), tried.end(), ordered_json(tag)) == tried.end()) tried.push_back(tag);
  while (tried.size() > kMaxTriedTags) tried.erase(tried.begin());
  (*copy)["tried"] = std::move(tried);
  return updated;
}

}  // namespace kq
