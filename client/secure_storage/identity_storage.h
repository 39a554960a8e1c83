#pragma once
// Scoped identity slots: one sealed document per slot that holds an entry per (airport id, device
// id), {"storage_version": 2, "entries": {JSON text of [airport, device]: entry}}, or the older
// single entry that names its own scope. Entries are read here and written only by a
// compare-and-set on one process-wide chain, so writers of different entries of one slot never
// lose each other's changes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/platform/flush_on.h"

namespace kq {

class SecureStorage;

inline constexpr const char* kKeyBundleSlot = "security_client_identity_key_bundle";
inline constexpr const char* kPendingKeyOperationSlot = "security_client_identity_pending_operation";

// The JSON text of [airport id, device id], as a compact encoder writes it.
std::string scopedEntryKey(const std::string& airportId, const std::string& deviceId);
// The entry's own scope members: "airport_id"/"device_id" in the pending-operation slot,
// "airport"/"device" in the others.
const char* scopeAirportField(std::string_view slot);
const char* scopeDeviceField(std::string_view slot);

// The entries map of a slot document (empty for none). StateError "scoped identity storage
// malformed" for an older single entry without its scope, "unknown identity storage version" for
// any other shape.
nlohmann::ordered_json parseScopedStore(const std::optional<nlohmann::ordered_json>& document, std::string_view slot);
// A copy of the scope's entry of a slot document, or none. StateError "scoped identity entry
// malformed" for an entry that is not an object, "scoped identity entry mismatch" for one that
// names another scope.
std::optional<nlohmann::ordered_json> findScopedEntry(const std::optional<nlohmann::ordered_json>& document,
                                                      std::string_view slot, const std::string& airportId,
                                                      const std::string& deviceId);

// The decoded document of an identity slot, none when absent or not an object. StateError
// "identity storage not ready" while the store cannot open it yet.
QCoro::Task<std::optional<nlohmann::ordered_json>> readIdentitySlotDocument(SecureStorage& store, std::string slot);

// Maps equal member by member whatever their order, lists item by item.
bool jsonDeepEquals(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

class IdentityStorage {
 public:
  // The scope's entry now (a copy, or none) to the entry to store (none removes it).
  using Update = std::function<std::optional<nlohmann::ordered_json>(std::optional<nlohmann::ordered_json>)>;

  // Up to 4 tries of read, update, check and compare-and-set; StateError "identity storage
  // changed during write" when the slot moved under every try.
  static QCoro::Task<void> writeScopedEntry(std::string slot, std::string airportId, std::string deviceId,
                                            Update update, SecureStorage& store,
                                            FlushOn flush = FlushOn::callingThread);
  // StateError "scoped identity write mismatch" for an entry that names another scope.
  static void checkScopedWrite(std::string_view slot, const std::string& airportId, const std::string& deviceId,
                               const std::optional<nlohmann::ordered_json>& entry);

  static constexpr int kTries = 4;
};

}  // namespace kq
