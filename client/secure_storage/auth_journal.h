#pragma once
// The authentication operations journal: the identity slot "security_client_identity_auth_operations",
// a JSON object whose members are keyed directly by the scope key (authOperationScopeKey: hex
// SHA-256 of the JSON text of [airport id, device id]) and hold at most one unresolved identity
// operation of that scope:
//
//   {"id", "created_at", "airport", "device", "owner", "action", "key_id", "session", "fingerprint"}
//
// The record holds the fingerprint of the request, never its parameters. An empty journal is no
// slot at all. Reads go through the store's validated identity slot read; every change is a
// compare-and-set of the whole journal, so writers of different scopes never lose each other's
// records.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class SecureStorage;

inline constexpr const char* kAuthOperationsSlot = "security_client_identity_auth_operations";

// The journal, none when empty. StateError "identity storage not ready" while it cannot be opened.
QCoro::Task<std::optional<nlohmann::ordered_json>> readAuthJournal(SecureStorage& store);
// The scope's record of a journal (a copy), none when it has none.
std::optional<nlohmann::ordered_json> authJournalRecord(const std::optional<nlohmann::ordered_json>& journal,
                                                        const std::string& airportId, const std::string& deviceId);

class AuthJournal {
 public:
  // The journal as read (a copy, none when empty) to the journal to store (none or {} removes it).
  // It may throw to abandon the change.
  using Update = std::function<std::optional<nlohmann::ordered_json>(std::optional<nlohmann::ordered_json>)>;

  // Up to 4 tries of read, update and compare-and-set; nothing is written when the update changes
  // nothing. StateError "identity storage changed during write" when the journal moved under
  // every try.
  static QCoro::Task<void> update(SecureStorage& store, Update update);
  // Sets (or, with none, removes) the scope's record; `guard` runs after the read.
  static QCoro::Task<void> putRecord(SecureStorage& store, std::string airportId, std::string deviceId,
                                     std::optional<nlohmann::ordered_json> record, std::function<void()> guard = {});
  // Removes the scope's record when its "id" is still `operationId`; `guard` runs after the read.
  static QCoro::Task<void> removeRecordIfCurrent(SecureStorage& store, std::string airportId, std::string deviceId,
                                                 std::string operationId, std::function<void()> guard = {});

  static constexpr int kTries = 4;
};

}  // namespace kq
