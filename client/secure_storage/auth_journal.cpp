/*
 * Reads and changes the journal of identity operations, one JSON object kept in a single identity
 * slot. Both changing methods pack their edit into a function and hand it to AuthJournal::update,
 * which reads the slot, applies the edit and writes only if the slot still holds what was read. An
 * empty object counts as no journal on the way in and on the way out.
 */
#include "client/secure_storage/auth_journal.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The string test must come before get_ref, which throws on other types.
bool recordIdIs(const json& record, const std::string& operationId) {
  const auto id = record.find("id");
  return record.is_object() && id != record.end() && id->is_string() &&
         id->get_ref<const std::string&>() == operationId;
}

}  // namespace

QCoro::Task<std::optional<json>> readAuthJournal(SecureStorage& store) {
  std::optional<json> journal = co_await store.readIdentitySlot(kAuthOperationsSlot);
  if (journal && journal->empty()) journal.reset();
  co_return journal;
}

std::optional<json> authJournalRecord(const std::optional<json>& journal, const std::string& airportId,
                                      const std::string& deviceId) {
  if (!journal || !journal->is_object()) return std::nullopt;
  const auto record = journal->find(authOperationScopeKey(airportId, deviceId));
  if (record == journal->end()) return std::nullopt;
  return *record;
}

// The update and its guard can run once per try, so they must work from the journal they are given
// and tolerate repetition. The store is held by reference and must outlive the task.
QCoro::Task<void> AuthJournal::update(SecureStorage& store, Update update) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::optional<json> stored = co_await store.readIdentitySlot(kAuthOperationsSlot);
    // Two values are kept: current is normalized for the update, while stored stays as read, even
    // as {}, because the write compares against it.
    std::optional<json> current = stored;
    if (current && current->empty()) current.reset();
    std::optional<json> next = update(current);
    if (next && next->empty()) next.reset();
    // Both none, or both present and deeply equal, means there is nothing to write.
    if (next.has_value() == current.has_value() && (!next || jsonDeepEquals(*next, *current))) co_return;
    if (co_await store.writeIdentitySlot(kAuthOperationsSlot, std::move(next), true, stored)) co_return;
  }
  throw StateError("identity storage changed during write");
}

QCoro::Task<void> AuthJournal::putRecord(SecureStorage& store, std::string airportId, std::string deviceId,
                                         std::optional<json> record, std::function<void()> guard) {
  const std::string key = authOperationScopeKey(airportId, deviceId);
  Update put = [key, record = std::move(record), guard = std::move(guard)](std::optional<json> journal)
      -> std::optional<json> {
    if (guard) guard();
    // Starts an object when there is no journal yet. Erasing the last record leaves {}, which
    // update turns into none.
    json next = journal.value_or(json::object());
    if (record) {
      next[key] = *record;
    } else {
      next.erase(key);
    }
    return next;
  };
  co_await update(store, std::move(put));
}

QCoro::Task<void> AuthJournal::removeRecordIfCurrent(SecureStorage& store, std::string airportId,
                                                     std::string deviceId, std::string operationId,
                                                     std::function<void()> guard) {
  const std::string key = authOperationScopeKey(airportId, deviceId);
  Update remove = [key, operationId, guard = std::move(guard)](std::optional<json> journal) -> std::optional<json> {
    if (guard) guard();
    // Returning the journal untouched makes update finish without a write, so a record whose id is
    // "b" survives a removal meant for "a".
    if (!journal || !journal->contains(key) || !recordIdIs((*journal)[key], operationId)) return journal;
    journal->erase(key);
    return journal;
  };
  co_await update(store, std::move(remove));
}

}  // namespace kq
