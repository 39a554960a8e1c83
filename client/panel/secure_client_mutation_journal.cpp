/*
 * Keeps pending client mutations in secure storage, one entry per airport and device, with each
 * record filed under its request fingerprint. Persist and complete run one at a time through a
 * queue shared by all journals; each first loads the entry, then decides again inside the storage
 * update on the value read there. Stored records that cannot be decoded are carried through writes
 * unchanged and only reported as a warning on load.
 */
#include "client/panel/secure_client_mutation_journal.h"

#include <optional>
#include <set>
#include <utility>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/large_document.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kUndecodableWarning = "skip[security_client_mutation_operations]=undecodable_operation";

// Persist and complete of every journal, in call order.
SerialQueue& storeChain() {
  // Allocated once and never deleted, so no destructor runs at exit while work may still refer to
  // it.
  static auto* chain = new SerialQueue;
  return *chain;
}

// One scope's "operations": the members kept as stored (text key, map value) and those decoded.
struct DecodedOperations {
  // Writes start from this copy, so it also holds the members that failed to decode.
  json raw = json::object();
  PendingClientMutations records;
  // Fingerprints present in raw but not in records.
  std::set<std::string> undecodable;
};

DecodedOperations decodeEntry(const std::optional<json>& entry, const std::string& airportId,
                              const std::string& deviceId) {
  DecodedOperations out;
  if (!entry) return out;
  const auto operations = entry->find("operations");
  if (operations == entry->end() || !operations->is_object()) return out;
  for (const auto& [fingerprint, value] : operations->items()) {
    // A value that is not an object is not copied to raw either, so the next rewritten entry no
    // longer has it.
    if (!value.is_object()) continue;
    // Copied before decoding, so that a failure below does not lose the stored value.
    out.raw[fingerprint] = value;
    try {
      ClientMutationRecord record = ClientMutationRecord::fromJson(value);
      // The record repeats its own key and scope; a mismatch is treated like a record that cannot
      // be decoded.
      if (record.requestFingerprint != fingerprint || record.airportId != airportId || record.deviceId != deviceId)
        throw StateError("client mutation record filed under another key");
      out.records.emplace(fingerprint, std::move(record));
    } catch (const std::exception&) {
      out.undecodable.insert(fingerprint);
    }
  }
  return out;
}

// Starts from the current entry, so fields other than these three survive the write.
json entryWith(const std::optional<json>& current, const std::string& airportId, const std::string& deviceId,
               json operations) {
  json next = current ? *current : json::object();
  next["airport"] = airportId;
  next["device"] = deviceId;
  next["operations"] = std::move(operations);
  return next;
}

}  // namespace

SecureClientMutationJournal::SecureClientMutationJournal(SecureStorage& store, SecureStorageStatus& status,
                                                         AfterRead afterRead)
    : store_(store), status_(status), afterRead_(std::move(afterRead)) {}

// Reads without joining the queue: persistNow and completeNow call it from inside a queued job,
// which would otherwise wait for itself.
QCoro::Task<PendingClientMutations> SecureClientMutationJournal::load(std::string airportId, std::string deviceId) {
  const std::optional<json> document = co_await readIdentitySlotDocument(store_, kClientMutationSlot);
  std::optional<json> entry = findScopedEntry(document, kClientMutationSlot, airportId, deviceId);
  // Each record's check prints and digests its parameters: a large one's belongs on a worker.
  const bool large = entry && isLargeDocument(*entry);
  // Owns copies of all it needs, because it may run on another thread.
  auto decode = [entry = std::move(entry), airportId, deviceId] { return decodeEntry(entry, airportId, deviceId); };
  DecodedOperations decoded = co_await workLargeOffUiThread(large, std::move(decode), "kq-mutation-load");
  if (!decoded.undecodable.empty()) status_.noteWarning(kUndecodableWarning);
  PendingClientMutations records = std::move(decoded.records);
  co_return records;
}

QCoro::Task<ClientMutationRecord> SecureClientMutationJournal::persistOperation(std::string airportId,
                                                                                std::string deviceId,
                                                                                ClientMutationRecord record) {
  // The job holds its own copies of the arguments but only a pointer to the journal, which must
  // therefore outlive the queued work.
  std::function<QCoro::Task<ClientMutationRecord>()> persist = [this, airportId, deviceId, record] {
    return persistNow(airportId, deviceId, record);
  };
  co_return co_await storeChain().enqueue(std::move(persist));
}

QCoro::Task<void> SecureClientMutationJournal::completeOperation(std::string airportId, std::string deviceId,
                                                                 ClientMutationRecord record) {
  std::function<QCoro::Task<void>()> complete = [this, airportId, deviceId, record] {
    return completeNow(airportId, deviceId, record);
  };
  co_await storeChain().enqueue(std::move(complete));
}

// Files the record unless its fingerprint is already taken, and returns what is stored. A repeated
// call thus gets the first record back, even if the new one differs in other fields.
QCoro::Task<ClientMutationRecord> SecureClientMutationJournal::persistNow(std::string airportId, std::string deviceId,
                                                                          ClientMutationRecord record) {
  const std::string fingerprint = record.requestFingerprint;
  {
    const PendingClientMutations filed = co_await load(airportId, deviceId);
    if (const auto it = filed.find(fingerprint); it != filed.end()) {
      ClientMutationRecord existing = it->second;
      co_return existing;
    }
  }
  bool heldByOtherVersion = false;
  const json stored = record.toJson();
  // Captures locals by reference, which holds because this coroutine waits for the write to finish
  // before it goes on.
  IdentityStorage::Update update = [&](std::optional<json> current) -> std::optional<json> {
    if (afterRead_) afterRead_();
    DecodedOperations decoded = decodeEntry(current, airportId, deviceId);
    heldByOtherVersion = decoded.undecodable.count(fingerprint) > 0;
    // Checked again because the entry may have changed since the load above; a value already there
    // is not overwritten, whether it decodes or not.
    if (!decoded.raw.contains(fingerprint)) decoded.raw[fingerprint] = stored;
    return entryWith(current, airportId, deviceId, std::move(decoded.raw));
  };
  co_await IdentityStorage::writeScopedEntry(kClientMutationSlot, airportId, deviceId, std::move(update), store_);
  // Raised here, after the update, which left the undecodable value in place.
  if (heldByOtherVersion) throw StateError("client mutation operation held by a record of another version");

  // Reads the entry back, so success is reported only for a record that storage really returns.
  const PendingClientMutations filed = co_await load(airportId, deviceId);
  const auto it = filed.find(fingerprint);
  if (it == filed.end()) throw StateError("client mutation operation persistence not durable");
  ClientMutationRecord persisted = it->second;
  co_return persisted;
}

// Removes the record only if the stored one equals it; a missing or different record makes this a
// no-op, so completing twice does no harm.
QCoro::Task<void> SecureClientMutationJournal::completeNow(std::string airportId, std::string deviceId,
                                                           ClientMutationRecord record) {
  const std::string fingerprint = record.requestFingerprint;
  {
    const PendingClientMutations filed = co_await load(airportId, deviceId);
    const auto it = filed.find(fingerprint);
    if (it == filed.end() || !it->second.equals(record)) co_return;
  }
  IdentityStorage::Update update = [&](std::optional<json> current) -> std::optional<json> {
    if (afterRead_) afterRead_();
    if (!current) return std::nullopt;
    DecodedOperations decoded = decodeEntry(current, airportId, deviceId);
    const auto it = decoded.records.find(fingerprint);
    // The same comparison again on the value read for the write, which may be newer than the one
    // loaded above.
    if (it == decoded.records.end() || !it->second.equals(record)) return current;
    decoded.raw.erase(fingerprint);
    // The last operation takes the whole entry with it. Undecodable members count too: with one of
    // them left, raw is not empty and the entry stays.
    if (decoded.raw.empty()) return std::nullopt;
    return entryWith(current, airportId, deviceId, std::move(decoded.raw));
  };
  co_await IdentityStorage::writeScopedEntry(kClientMutationSlot, airportId, deviceId, std::move(update), store_);
}

}  // namespace kq
