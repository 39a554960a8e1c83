#pragma once
// Backup records of the secure store: plain preference strings holding JSON, one per field, that
// keep the stored text of a value which stopped opening (or was about to be overwritten while
// unreadable) until a later key opens it again. Records are never deleted; their marks say what
// became of them. Everything here is pure: no preferences, no keys beyond a given tag key.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/text/sha256_text.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

class PreferencesStore;

inline constexpr std::string_view kIdentityQuarantinePrefix = "identity_quarantine_v1_";
inline constexpr std::string_view kUnreadableBackupPrefix = "storage_unreadable_v1_";
inline constexpr std::string_view kFieldRecoveryPrefix = "storage_field_recovery_v1_";
// Copies older than this (30 days) expire; the order submission fences excepted.
inline constexpr std::int64_t kBackupMaxAgeSeconds = 2592000;
inline constexpr std::size_t kMaxTriedTags = 64;
// Purpose words of the keyed tags, each mixed in after the label and a NUL byte.
inline constexpr std::string_view kRestoreTagLabel = "restore";
inline constexpr std::string_view kSettleTagLabel = "settle";
inline constexpr std::string_view kSettledByTagLabel = "settled_by";

enum class BackupWrite { written, changed, failed };

// One copy inside a record: its own "raw" (primary) or an element of "more".
struct BackupEntry {
  std::string raw;
  std::string rawSha256;
  std::set<std::string> tried;
  bool primary = false;
};

struct BackupOpenResult {
  std::string text;
  std::string via;  // label of the candidate key that opened it
};

// An opened copy of an owner-merged value; restore() consumes the copy once the owner took it.
struct RestorableBackup {
  std::string text;
  std::function<QCoro::Task<bool>()> restore;
};

// The settle marks of an owner-merged record.
struct SettleView {
  std::map<std::string, std::int64_t> settled;
  // The settle tags of an item text under every tag key at hand, in key order.
  std::function<std::vector<std::string>(const std::string& item)> tagsFor;
  std::optional<std::int64_t> lost;
  std::int64_t lostCount = 0;
};

// "identity_quarantine_v1_" + k for an identity slot, else "storage_unreadable_v1_" + k.
std::string backupKeyFor(std::string_view field);
bool isOwnerMergedKey(std::string_view field);
// Fields whose records collect extra copies in "more".
bool isMergeField(std::string_view field);

// "ENCv3", "ENCv2", "ENCv1" or "other".
std::string storedValueFormat(std::string_view text);
// Lower-case hex of the first `bytes` bytes of HMAC-SHA-256(tagKey, text).
std::string hmacSha256Tag(const Bytes& tagKey, std::string_view text, std::size_t bytes = 4);

// A stored preference value as JSON: null when absent, a text, an integer, a boolean or a list of
// texts. Throws what reading the preferences throws.
nlohmann::ordered_json storedPreferenceValue(const PreferencesStore& prefs, const std::string& key);
// The text itself, or the JSON text of any other value.
std::string rawTextOf(const nlohmann::ordered_json& value);

// The decoded record when the text is a JSON object; none otherwise.
std::optional<nlohmann::ordered_json> decodeBackupRecord(const std::optional<std::string>& text);
// Primary copy first, then the copies of "more" in stored order; malformed parts are skipped.
std::vector<BackupEntry> parseBackupRecord(const nlohmann::ordered_json& record);
// Whether the record still holds this copy (primary: its "raw"; extra: an element of "more").
bool recordHoldsCopy(const nlohmann::ordered_json& record, const BackupEntry& entry);
// Any copy at all.
bool recordHasCopies(const nlohmann::ordered_json& record);
bool hasMark(const nlohmann::ordered_json& record, std::string_view mark);
// Whether the primary copy (or, with extras, any extra copy) is older than 30 days at `now`.
bool primaryCopyDue(const nlohmann::ordered_json& record, std::int64_t now);
bool extraCopyDue(const nlohmann::ordered_json& copy, std::int64_t now);

struct BackupRecordInput {
  std::string field;
  nlohmann::ordered_json raw;                // the stored value exactly as found
  std::string reason;
  std::vector<nlohmann::ordered_json> tried;  // restore tags, null without a tag key
  std::int64_t now = 0;
  std::string mode;
  std::string kid = "-";
  std::string hostClass;
  bool keepHistory = true;
};
// The record to store: the existing one with one more copy or count, or a fresh record.
nlohmann::ordered_json buildBackupRecord(const std::optional<nlohmann::ordered_json>& existing,
                                         const BackupRecordInput& input);
// For the order submission fences: "copies" past 16 extra copies, else "bytes" past 1 MiB of raw
// text, else none.
std::optional<std::string> backupSizeWarning(const nlohmann::ordered_json& record);
// The record with the new tags appended to the copy's "tried" (newest 64 kept); none when the
// record no longer holds the copy.
std::optional<nlohmann::ordered_json> withTriedTags(const nlohmann::ordered_json& record, const BackupEntry& entry,
                                                    const std::vector<std::string>& tags);

}  // namespace kq
