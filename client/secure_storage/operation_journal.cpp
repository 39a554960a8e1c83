/*
 * Checks stored JSON journals for damage and merges a backup journal into the current one.
 * parseIdentityStorageRecord picks a checker by slot; the checker returns none for a sound record,
 * or an error code with a count of rejected items and, where something survived, a repaired copy.
 * Scoped journals come as one bare entry or as a version 2 map keyed by journalPairKey, and the
 * merge always writes the map. The functions keep no state and store nothing, so applying a result
 * is up to the caller.
 */
#include "client/secure_storage/operation_journal.h"

#include <algorithm>
#include <array>
#include <climits>

#include "client/foundation/text/byte_text.h"
#include "client/foundation/values/value_readers.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPendingOperation = "security_client_identity_pending_operation";
constexpr std::string_view kJournalKeyBundle = "security_client_identity_key_bundle";
constexpr std::string_view kJournalMutations = "security_client_mutation_operations";
constexpr std::string_view kJournalAuthOperations = "security_client_identity_auth_operations";
constexpr std::string_view kDeviceIdMigration = "security_device_id_migration_v1";

// The scoped journals: where an entry names its airport and device, and whether it holds operations.
struct ScopedLayout {
  const char* airportField;
  const char* deviceField;
  // When false, an "operations" field in the entry is passed over unread.
  bool hasOperations;
};

std::optional<ScopedLayout> scopedLayout(std::string_view slot) {
  if (slot == kPendingOperation) return ScopedLayout{"airport_id", "device_id", false};
  if (slot == kJournalKeyBundle) return ScopedLayout{"airport", "device", false};
  if (slot == kJournalMutations) return ScopedLayout{"airport", "device", true};
  return std::nullopt;
}

// The value as a signed 64-bit integer; JSON parsing keeps non-negative numbers unsigned.
std::optional<std::int64_t> asInt64(const ordered_json& v) {
  // Tested first because is_number_integer is also true for unsigned values. Anything above
  // INT64_MAX gives none, as 9223372036854775808 would otherwise turn negative in the cast.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool isNonEmptyText(const ordered_json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

bool journalTextEquals(const ordered_json& object, const char* field, const std::string& expected) {
  const auto it = object.find(field);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// An optional field, when present, must be the given text.
bool optionalTextEquals(const ordered_json& object, const char* field, const std::string& expected) {
  const auto it = object.find(field);
  return it == object.end() || (it->is_string() && it->get_ref<const std::string&>() == expected);
}

// Keeps the operations whose fingerprint and scope agree with their key and entry; counts the rest.
ordered_json keepValidOperations(const ordered_json& operations, const std::string& airport, const std::string& device,
                                 std::int64_t& bad) {
  ordered_json kept = ordered_json::object();
  for (auto it = operations.begin(); it != operations.end(); ++it) {
    const ordered_json& op = it.value();
    // An operation without these fields is kept; one that names another value is not. Under key
    // "f1", a request_fingerprint of "f2" adds one to bad, which the caller may already have
    // raised for other entries.
    if (op.is_object() && optionalTextEquals(op, "request_fingerprint", it.key()) &&
        optionalTextEquals(op, "airport_id", airport) && optionalTextEquals(op, "device_id", device)) {
      kept[it.key()] = op;
    } else {
      ++bad;
    }
  }
  return kept;
}

OperationJournalParseError rootError(const char* code) { return {code, std::nullopt, 0}; }

std::optional<OperationJournalParseError> checkScoped(const ScopedLayout& layout, const ordered_json& object) {
  const auto version = object.find("storage_version");
  if (version == object.end()) {
    // The older single-entry form.
    const ordered_json& airport = object.contains(layout.airportField) ? object[layout.airportField] : ordered_json();
    // Reading a const object with [] needs the key to exist, hence the contains test. A missing
    // field becomes null, which isNonEmptyText refuses.
    const ordered_json& device = object.contains(layout.deviceField) ? object[layout.deviceField] : ordered_json();
    if (!isNonEmptyText(airport) || !isNonEmptyText(device)) return rootError("malformed_root");
    if (!layout.hasOperations || !object.contains("operations")) return std::nullopt;
    const ordered_json& operations = object["operations"];
    if (!operations.is_object()) return rootError("malformed_root");
    std::int64_t bad = 0;
    ordered_json kept = keepValidOperations(operations, airport.get<std::string>(), device.get<std::string>(), bad);
    if (bad == 0) return std::nullopt;
    std::optional<ordered_json> repaired;
    // With one bad operation out of three, the repaired copy holds the other two and the count is
    // 1. With all three bad there is no copy, and the count is 3.
    if (!kept.empty()) {
      repaired = object;
      (*repaired)["operations"] = std::move(kept);
    }
    return OperationJournalParseError{"malformed_entry", std::move(repaired), bad};
  }
  // Only the integer 2 passes; the text "2" or the fraction 2.0 reads as none and so differs.
  if (asInt64(*version) != std::optional<std::int64_t>(2)) return rootError("unknown_version");
  const auto entries = object.find("entries");
  if (entries == object.end() || !entries->is_object()) return rootError("malformed_root");
  std::int64_t bad = 0;
  ordered_json kept = ordered_json::object();
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    const auto pair = parseJournalPair(it.key());
    const ordered_json& entry = it.value();
    // The entry must repeat the pair its key spells: under ["A1","d1"] it needs airport "A1" and
    // device "d1", in the fields the layout names. An entry that fails counts once, however many
    // operations it holds.
    if (!pair || !entry.is_object() || !journalTextEquals(entry, layout.airportField, pair->first) ||
        !journalTextEquals(entry, layout.deviceField, pair->second)) {
      ++bad;
      continue;
    }
    if (!layout.hasOperations || !entry.contains("operations")) {
      kept[it.key()] = entry;
      continue;
    }
    const ordered_json& operations = entry["operations"];
    if (!operations.is_object()) {
      ++bad;
      continue;
    }
    ordered_json copy = entry;
    // An entry stays even when all its operations go: two bad ones leave "operations" as {} and
    // add 2 to bad. The single-entry form above gives no repaired copy in that case.
    copy["operations"] = keepValidOperations(operations, pair->first, pair->second, bad);
    kept[it.key()] = std::move(copy);
  }
  if (bad == 0) return std::nullopt;
  std::optional<ordered_json> repaired;
  if (!kept.empty()) {
    repaired = object;
    (*repaired)["entries"] = std::move(kept);
  }
  return OperationJournalParseError{"malformed_entry", std::move(repaired), bad};
}

std::optional<OperationJournalParseError> checkAuthOperations(const ordered_json& object) {
  std::int64_t bad = 0;
  ordered_json kept = ordered_json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const ordered_json& entry = it.value();
    // The order of the tests matters: contains guards [], and is_string guards get_ref, which
    // throws on another type. The last test recomputes the hash from the entry's own airport and
    // device, so an entry filed under another pair's key is rejected.
    const bool valid = entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
                       entry.contains("key_id") && entry["key_id"].is_string() && entry.contains("airport") &&
                       entry["airport"].is_string() && entry.contains("device") && entry["device"].is_string() &&
                       it.key() == authOperationScopeKey(entry["airport"].get_ref<const std::string&>(),
                                                          entry["device"].get_ref<const std::string&>());
    if (valid) {
      kept[it.key()] = entry;
    } else {
      ++bad;
    }
  }
  if (bad == 0) return std::nullopt;
  std::optional<ordered_json> repaired;
  if (!kept.empty()) repaired = std::move(kept);
  return OperationJournalParseError{"malformed_entry", std::move(repaired), bad};
}

// Present and not null: must satisfy the test.
template <typename Test>
bool optionalOf(const ordered_json& object, const char* field, Test test) {
  const auto it = object.find(field);
  return it == object.end() || it->is_null() || test(*it);
}

bool requiredText(const ordered_json& object, const char* field) {
  const auto it = object.find(field);
  return it != object.end() && it->is_string();
}

// The state decides which fields are required, and one failure refuses the whole record; nothing
// here is repaired.
std::optional<OperationJournalParseError> checkDeviceIdMigration(const ordered_json& object) {
  const auto version = object.find("v");
  if (version == object.end()) return rootError("malformed_root");
  if (asInt64(*version) != std::optional<std::int64_t>(1)) return rootError("unknown_version");
  static constexpr std::array<std::string_view, 4> kStates = {"backoff", "prepared", "committed", "done"};
  const auto state = object.find("state");
  if (state == object.end() || !state->is_string()) return rootError("malformed_root");
  const std::string& s = state->get_ref<const std::string&>();
  if (std::find(kStates.begin(), kStates.end(), s) == kStates.end()) return rootError("malformed_root");
  const auto isInt = [](const ordered_json& v) { return v.is_number_integer(); };
  const auto isText = [](const ordered_json& v) { return v.is_string(); };
  const auto isBool = [](const ordered_json& v) { return v.is_boolean(); };
  // Unsigned numbers pass at any size. The rest go through asInt64, where none does not compare as
  // at least 0, so text and fractions fail along with negatives.
  const auto isCount = [](const ordered_json& v) { return v.is_number_unsigned() || asInt64(v) >= 0; };
  if (!optionalOf(object, "attempts", isCount) || !optionalOf(object, "next_attempt_at", isInt))
    return rootError("malformed_root");
  for (const char* field : {"airport", "from", "kind", "session_digest", "new_device_id", "relogin"})
    if (!optionalOf(object, field, isText)) return rootError("malformed_root");
  if (!optionalOf(object, "done_at", isInt) || !optionalOf(object, "session_proven", isBool) ||
      !optionalOf(object, "slot_inherited", isBool))
    return rootError("malformed_root");
  // A null field gets through the optional tests above but fails these. "committed" must satisfy
  // this block and both that follow, "done" only the next one, and "backoff" none of them.
  if (s == "prepared" || s == "committed") {
    for (const char* field : {"airport", "from", "operation_id", "public_key", "private_key"})
      if (!requiredText(object, field)) return rootError("malformed_root");
    const auto created = object.find("operation_created_at");
    const auto body = object.find("immutable_request_body");
    if (created == object.end() || !created->is_number_integer() || body == object.end() || !body->is_object())
      return rootError("malformed_root");
  }
  if (s == "committed" || s == "done") {
    for (const char* field : {"airport", "from", "new_device_id"})
      if (!requiredText(object, field)) return rootError("malformed_root");
  }
  if (s == "committed") {
    const auto response = object.find("response");
    if (response == object.end() || !response->is_object()) return rootError("malformed_root");
  }
  return std::nullopt;
}

// A journal as a map from entries key to entry; the older single-entry form under its pair key.
ordered_json entriesOf(const ordered_json& journal) {
  // The presence of storage_version selects the map form. The bare form is recognised by "airport"
  // and "device" alone, so one that uses "airport_id" and "device_id" gives an empty map.
  if (!journal.is_object()) return ordered_json::object();
  if (journal.contains("storage_version")) {
    const auto entries = journal.find("entries");
    return entries != journal.end() && entries->is_object() ? *entries : ordered_json::object();
  }
  const auto airport = journal.find("airport");
  const auto device = journal.find("device");
  if (airport == journal.end() || device == journal.end() || !isNonEmptyText(*airport) || !isNonEmptyText(*device))
    return ordered_json::object();
  ordered_json entries = ordered_json::object();
  entries[journalPairKey(airport->get<std::string>(), device->get<std::string>())] = journal;
  return entries;
}

}  // namespace

// JSON quoting keeps pairs apart: "a,b" with "c" gives ["a,b","c"], while "a" with "b,c" gives
// ["a","b,c"].
std::string journalPairKey(std::string_view airportId, std::string_view deviceId) {
  return ordered_json::array({std::string(airportId), std::string(deviceId)}).dump();
}

std::optional<std::pair<std::string, std::string>> parseJournalPair(std::string_view key) {
  // With exceptions turned off, broken JSON comes back as a discarded value. Empty names are
  // refused here, though journalPairKey will write them.
  const auto doc = ordered_json::parse(key, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 2 || !isNonEmptyText(doc[0]) || !isNonEmptyText(doc[1]))
    return std::nullopt;
  return std::make_pair(doc[0].get<std::string>(), doc[1].get<std::string>());
}

// Hashes the pair's JSON text, so a change to journalPairKey's output also changes these keys and
// makes checkAuthOperations reject entries already stored.
std::string authOperationScopeKey(std::string_view airportId, std::string_view deviceId) {
  return hexEncode(CryptoService::sha256(journalPairKey(airportId, deviceId)));
}

// Looks only at direct members of the root, the layout checkAuthOperations expects; anything
// nested deeper is not searched.
bool journalHasLogout(const std::optional<ordered_json>& journal) {
  if (!journal || !journal->is_object()) return false;
  for (const auto& entry : *journal) {
    if (entry.is_object() && entry.contains("action") && entry["action"] == "auth.logout") return true;
  }
  return false;
}

std::optional<OperationJournalParseError> parseIdentityStorageRecord(std::string_view slot, const ordered_json& object) {
  const auto layout = scopedLayout(slot);
  const bool checked = layout || slot == kJournalAuthOperations || slot == kDeviceIdMigration;
  // This comes before the object test, so a slot without a checker accepts a record of any JSON
  // type.
  if (!checked) return std::nullopt;
  if (!object.is_object()) return rootError("malformed_root");
  if (layout) return checkScoped(*layout, object);
  if (slot == kJournalAuthOperations) return checkAuthOperations(object);
  return checkDeviceIdMigration(object);
}

// The current journal wins: the backup only fills in operations whose key is missing there, and
// only while they are young enough.
JournalMergeResult mergeIdentityJournal(const std::optional<ordered_json>& current, const ordered_json& backup,
                                        std::int64_t maxAgeSeconds, std::int64_t nowSeconds) {
  JournalMergeResult result;
  ordered_json entries = current ? entriesOf(*current) : ordered_json::object();
  const ordered_json backupEntries = entriesOf(backup);
  for (auto it = backupEntries.begin(); it != backupEntries.end(); ++it) {
    const ordered_json& entry = it.value();
    if (!entry.is_object() || !entry.contains("operations") || !entry["operations"].is_object()) continue;
    // A missing key is inserted as null, so the next test catches both a new entry and a malformed
    // one. Its operations then start empty, which sends each one from the backup through the age
    // test.
    ordered_json& target = entries[it.key()];
    if (!target.is_object()) {
      target = entry;
      target["operations"] = ordered_json::object();
    }
    if (!target.contains("operations") || !target["operations"].is_object())
      target["operations"] = ordered_json::object();
    // ordered_json keeps its members in a vector, so an insertion can move the siblings. This
    // reference is taken after the last insertion into target, and the loop adds only inside
    // operations.
    ordered_json& operations = target["operations"];
    for (auto op = entry["operations"].begin(); op != entry["operations"].end(); ++op) {
      // An operation held on both sides counts as neither merged nor dropped.
      if (operations.contains(op.key())) continue;
      const ordered_json& value = op.value();
      const auto created = asInt64(valueAt(value, "operation_created_at"));
      // With now at 1000 and a maximum age of 100, a creation time of 900 is fresh and 899 is not.
      // A time that does not fit a signed 64-bit integer counts as old.
      const bool fresh = created && *created >= nowSeconds - maxAgeSeconds;
      if (fresh) {
        operations[op.key()] = value;
        ++result.mergedCount;
      } else {
        ++result.droppedOld;
      }
    }
  }
  ordered_json kept = ordered_json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const ordered_json& entry = it.value();
    // Leaves out entries without operations, both those of the current journal and those added
    // above whose operations were all too old.
    if (entry.is_object() && entry.contains("operations") && entry["operations"].is_object() &&
        !entry["operations"].empty())
      kept[it.key()] = entry;
  }
  // The root is built anew with these two fields, whatever form the inputs had. With nothing kept,
  // merged is not assigned.
  if (!kept.empty()) result.merged = ordered_json{{"storage_version", 2}, {"entries", std::move(kept)}};
  return result;
}

}  // namespace kq
