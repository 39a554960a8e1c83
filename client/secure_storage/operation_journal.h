#pragma once
// The identity slots' stored documents as far as the store itself checks them: the validator that
// tells a damaged document from a valid one (and keeps what is still valid), the entries key of a
// scoped journal, and the merge of backed-up operations into the mutation journal. Pure functions
// over decoded JSON; nothing here reads or writes the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kq {

struct OperationJournalParseError {
  std::string code;                              // "malformed_root", "unknown_version", "malformed_entry"
  std::optional<nlohmann::ordered_json> repaired;  // what stays valid; none for the first two codes
  std::int64_t count = 0;                        // bad entries or operations left out
};

struct JournalMergeResult {
  std::optional<nlohmann::ordered_json> merged;  // none when it ends up empty
  std::int64_t mergedCount = 0;
  std::int64_t droppedOld = 0;
};

// The entries key of a scoped journal: the JSON text of [airport id, device id].
std::string journalPairKey(std::string_view airportId, std::string_view deviceId);
// (airport id, device id) when the key is the JSON text of a list of exactly two non-empty texts.
std::optional<std::pair<std::string, std::string>> parseJournalPair(std::string_view key);
// Lower-case hex SHA-256 of journalPairKey: the scope key of the authentication operations journal.
std::string authOperationScopeKey(std::string_view airportId, std::string_view deviceId);

// Whether any record of the authentication operations journal is an "auth.logout".
bool journalHasLogout(const std::optional<nlohmann::ordered_json>& journal);

// None when the decoded document of the slot is valid (or the slot has no checked layout).
std::optional<OperationJournalParseError> parseIdentityStorageRecord(std::string_view slot,
                                                                     const nlohmann::ordered_json& object);

// Takes over the backup's operations that the current journal lacks and that are at most
// maxAgeSeconds old; older or shapeless ones are counted as dropped.
JournalMergeResult mergeIdentityJournal(const std::optional<nlohmann::ordered_json>& current,
                                        const nlohmann::ordered_json& backup, std::int64_t maxAgeSeconds,
                                        std::int64_t nowSeconds);

}  // namespace kq
