/*
 * Keeps one entry per scope inside a shared slot document by reading the whole document, changing
 * one entry and storing the whole again. parseScopedStore turns both stored shapes into one
 * entries map, so lookups and writes handle a single form. Writes run one at a time on a static
 * queue, and each hands the store the document it read, so that a change made elsewhere is noticed
 * and the round starts over. An entry must name the scope it is filed under, both when it is
 * looked up and before it is stored.
 */
#include "client/secure_storage/identity_storage.h"

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Allocated once and never deleted, so no static destructor can take the queue away from writes
// still pending at exit. Every slot shares it: a write to one slot also waits for writes to the
// others.
SerialQueue& scopedWriteChain() {
  static auto* chain = new SerialQueue;
  return *chain;
}

bool nonEmptyText(const json& entry, const char* field) {
  const auto it = entry.find(field);
  return it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A missing member counts as a mismatch, and so does a value of another type: the number 7 does
// not equal the text "7".
bool namesScope(const json& entry, std::string_view slot, const std::string& airportId, const std::string& deviceId) {
  const auto airport = entry.find(scopeAirportField(slot));
  const auto device = entry.find(scopeDeviceField(slot));
  return airport != entry.end() && device != entry.end() && *airport == airportId && *device == deviceId;
}

}  // namespace

// Quoting and escaping keep the two ids apart where plain joining would not: ("a,b", "c") gives
// ["a,b","c"], while ("a", "b,c") gives ["a","b,c"].
std::string scopedEntryKey(const std::string& airportId, const std::string& deviceId) {
  return json::array({airportId, deviceId}).dump();
}

const char* scopeAirportField(std::string_view slot) {
  return slot == kPendingKeyOperationSlot ? "airport_id" : "airport";
}

const char* scopeDeviceField(std::string_view slot) {
  return slot == kPendingKeyOperationSlot ? "device_id" : "device";
}

json parseScopedStore(const std::optional<json>& document, std::string_view slot) {
  if (!document) return json::object();
  const auto version = document->find("storage_version");
  if (version == document->end()) {
    const char* airport = scopeAirportField(slot);
    const char* device = scopeDeviceField(slot);
    if (!nonEmptyText(*document, airport) || !nonEmptyText(*document, device))
      throw StateError("scoped identity storage malformed");
    // The older entry becomes a map of one, filed under the key its own members give. The next
    // write that leaves entries then stores it in the version 2 shape, with no separate migration.
    json entries = json::object();
    entries[scopedEntryKey((*document)[airport].get<std::string>(), (*document)[device].get<std::string>())] =
        *document;
    return entries;
  }
  const auto entries = document->find("entries");
  // The integer test matters because 2.0 also compares equal to 2. Single entries are not checked
  // here; findScopedEntry does that for the one it returns.
  if (*version == 2 && version->is_number_integer() && entries != document->end() && entries->is_object())
    return *entries;
  throw StateError("unknown identity storage version");
}

std::optional<json> findScopedEntry(const std::optional<json>& document, std::string_view slot,
                                    const std::string& airportId, const std::string& deviceId) {
  const json entries = parseScopedStore(document, slot);
  const auto entry = entries.find(scopedEntryKey(airportId, deviceId));
  if (entry == entries.end()) return std::nullopt;
  if (!entry->is_object()) throw StateError("scoped identity entry malformed");
  // The key alone is not trusted: an entry filed under the wrong key raises instead of being
  // handed out as this scope's.
  if (!namesScope(*entry, slot, airportId, deviceId)) throw StateError("scoped identity entry mismatch");
  return *entry;
}

QCoro::Task<std::optional<json>> readIdentitySlotDocument(SecureStorage& store, std::string slot) {
  storage_keys::checkIdentitySlot(slot);
  StorageReadResult read;
  try {
    read = co_await store.readWithState(slot);
  } catch (const StateError& e) {
    // Recognised by its message text alone, so this literal must match the store's wording; other
    // StateErrors pass through unchanged.
    if (e.message() == "secure storage not ready") throw StateError("identity storage not ready");
    throw;
  }
  if (read.state != StoredValueState::value || !read.value) co_return std::nullopt;
  // Parsing without exceptions gives a discarded value for malformed text, which is not an object
  // either, so the next test covers both cases.
  json decoded = json::parse(*read.value, nullptr, false);
  if (!decoded.is_object()) co_return std::nullopt;
  co_return decoded;
}

// Needed because ordered_json's own == compares objects in member order: {"a":1,"b":2} and
// {"b":2,"a":1} differ there but are equal here.
bool jsonDeepEquals(const json& a, const json& b) {
  if (a.is_object() != b.is_object() || a.is_array() != b.is_array()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !jsonDeepEquals(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!jsonDeepEquals(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// None passes, since a removal carries no entry whose scope could be wrong.
void IdentityStorage::checkScopedWrite(std::string_view slot, const std::string& airportId,
                                       const std::string& deviceId, const std::optional<json>& entry) {
  if (entry && (!entry->is_object() || !namesScope(*entry, slot, airportId, deviceId)))
    throw StateError("scoped identity write mismatch");
}

QCoro::Task<void> IdentityStorage::writeScopedEntry(std::string slot, std::string airportId, std::string deviceId,
                                                    Update update, SecureStorage& store, FlushOn flush) {
  // The text arguments are captured by value because the write may start later, behind others in
  // the queue. The store is captured by reference and must outlive the write.
  std::function<QCoro::Task<void>()> write = [slot, airportId, deviceId, update = std::move(update), &store,
                                              flush]() -> QCoro::Task<void> {
    const std::string key = scopedEntryKey(airportId, deviceId);
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const std::optional<json> document = co_await readIdentitySlotDocument(store, slot);
      json entries = parseScopedStore(document, slot);
      const auto found = entries.find(key);
      std::optional<json> current;
      // An entry that is not an object reaches update as none, so a write can replace or remove it
      // where findScopedEntry would raise.
      if (found != entries.end() && found->is_object()) current = *found;
      // Runs again on each try with the entry as then stored, so an update must derive its result
      // from its argument and tolerate being repeated.
      std::optional<json> next = update(std::move(current));
      checkScopedWrite(slot, airportId, deviceId, next);
      if (next) {
        entries[key] = std::move(*next);
      } else {
        entries.erase(key);
      }
      std::optional<json> written;
      // When the last entry goes, written stays none, so no document with an empty entries map is
      // stored.
      if (!entries.empty()) written = json{{"storage_version", 2}, {"entries", std::move(entries)}};
      // The document read above is passed as the expected value; a false answer leads to a fresh
      // read, never to a second store of stale entries.
      if (co_await store.writeIdentitySlot(slot, std::move(written), true, document, flush)) co_return;
    }
    throw StateError("identity storage changed during write");
  };
  co_await scopedWriteChain().enqueue(std::move(write));
}

}  // namespace kq
