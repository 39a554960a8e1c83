/*
 * Gives an effect-class request a durable record before it is sent, so that repeating the request
 * finds the same operation id instead of starting a second operation. The request is reduced to a
 * fingerprint of its sorted params and its scope; a pending record under that fingerprint is
 * reused, otherwise a new one is built, checked and filed. The store holds no records itself and
 * reads them from the journal when it needs them. Settling takes the record that reserving
 * returned, because whole records are compared.
 */
#include "client/panel/client_mutation_store.h"

#include <chrono>

#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/large_document.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void journalUnavailable() { throw StateError("client mutation journal not available"); }

}  // namespace

void checkRouteBodyBudget(const ClientMutationCatalogueEntry& entry, const json& sortedParams) {
  // The size counts bytes, and a text of exactly the budget passes.
  if (static_cast<std::int64_t>(canonicalJson(sortedParams).size()) > entry.bodyBudget)
    throw StateError("client mutation request exceeds its route body budget");
}

QCoro::Task<PendingClientMutations> UnavailableClientMutationJournal::load(std::string, std::string) {
  journalUnavailable();
  // Never reached, but the co_return makes this function a coroutine: the StateError is kept in
  // the task and thrown where it is awaited, not out of the call itself.
  co_return PendingClientMutations{};
}

QCoro::Task<ClientMutationRecord> UnavailableClientMutationJournal::persistOperation(std::string, std::string,
                                                                                     ClientMutationRecord) {
  journalUnavailable();
  co_return ClientMutationRecord{};
}

QCoro::Task<void> UnavailableClientMutationJournal::completeOperation(std::string, std::string, ClientMutationRecord) {
  journalUnavailable();
  co_return;
}

ClientMutationStore::ClientMutationStore(ClientMutationJournal& journal, std::string airportId, std::string deviceId,
                                         Clock& clock, OperationIdSource newId)
    : journal_(&journal), airportId_(std::move(airportId)), deviceId_(std::move(deviceId)), clock_(&clock),
      newId_(std::move(newId)) {}

std::string ClientMutationStore::newOperationId() { return newTraceId(); }

std::int64_t ClientMutationStore::unixNowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

QCoro::Task<PendingClientMutations> ClientMutationStore::load() const {
  co_return co_await journal_->load(airportId_, deviceId_);
}

QCoro::Task<ClientMutationRecord> ClientMutationStore::reserveOperation(std::string accountOwner,
                                                                        std::string airportId, Bytes key,
                                                                        std::string keyId, std::string sessionToken,
                                                                        ClientMutationCatalogueEntry entry,
                                                                        std::string deviceId, json params) const {
  if (entry.effect != ClientMutationEffect::effect) throw StateError("non-durable action does not take a receipt");
  const bool sessionBound = entry.route == ClientMutationRoute::session;
  // Sorting, printing and fingerprinting a large request's parameters, and checking its record
  // (each prints them again), hold the UI thread tens of ms apiece.
  const bool large = isLargeDocument(params);
  // Holds the record by reference across a possible thread change, so the record must stay alive
  // until the returned task has been awaited; the callers below await it at once.
  const auto checked = [large](const ClientMutationRecord& record) {
    auto check = [&record] {
      record.validate();
      return true;
    };
    return workLargeOffUiThread(large, std::move(check), "kq-mutation-check");
  };
  // The strings are captured by copy because they are still compared or moved into the record
  // after this work is done; only params is given away.
  auto keying = [params = std::move(params), entry, accountOwner, airportId, deviceId, sessionBound] {
    // Sorting makes member order irrelevant: {"plan_id":3,"cycle":"month"} and
    // {"cycle":"month","plan_id":3} get one fingerprint.
    std::pair<json, std::string> keyed{sortedKeyMap(params), std::string()};
    checkRouteBodyBudget(entry, keyed.first);
    keyed.second = clientMutationRequestFingerprint(accountOwner, entry.action, airportId, deviceId, keyed.first,
                                                    sessionBound);
    return keyed;
  };
  auto [sorted, fingerprint] = co_await workLargeOffUiThread(large, std::move(keying), "kq-mutation-key");

  const PendingClientMutations pending = co_await load();
  if (const auto it = pending.find(fingerprint); it != pending.end()) {
    const ClientMutationRecord& existing = it->second;
    co_await checked(existing);
    // The map key alone is not proof: the record found must itself carry this fingerprint, scope,
    // owner and action, or another request's operation id would be handed out.
    if (existing.requestFingerprint == fingerprint && existing.airportId == airportId &&
        existing.deviceId == deviceId && existing.accountOwner == accountOwner && existing.action == entry.action)
      co_return existing;
    throw StateError("pending client mutation scope mismatch");
  }
  // Tested after the lookup, so a repeat of a pending request still gets its record when the
  // journal is full.
  if (pending.size() >= kMaxPending) throw StateError("too many unresolved client mutations");
  const std::int64_t createdAt = unixNowSeconds();
  if (createdAt < 1) throw StateError("invalid operation creation time");

  ClientMutationRecord record;
  record.airportId = std::move(airportId);
  record.deviceId = std::move(deviceId);
  record.accountOwner = std::move(accountOwner);
  record.action = entry.action;
  // Copied, not moved: the fingerprint is needed again to compare with what the journal filed.
  record.requestFingerprint = fingerprint;
  record.operationId = newId_();
  record.operationCreatedAt = createdAt;
  record.params = std::move(sorted);
  record.sessionBound = sessionBound;
  record.authorityKeyId = std::move(keyId);
  record.authorityKey = std::move(key);
  record.authoritySessionToken = std::move(sessionToken);
  // Checked before filing, so a record that fails validation never reaches the journal.
  co_await checked(record);
  ClientMutationRecord persisted = co_await journal_->persistOperation(airportId_, deviceId_, std::move(record));
  co_await checked(persisted);
  // The journal may return a record that was filed earlier under this fingerprint, so its answer
  // is checked like a new one and is what the caller gets.
  if (persisted.requestFingerprint != fingerprint) throw StateError("persisted client mutation request conflict");
  co_return persisted;
}

QCoro::Task<void> ClientMutationStore::settleOperation(ClientMutationRecord record) const {
  const PendingClientMutations pending = co_await load();
  const auto it = pending.find(record.requestFingerprint);
  // A record already settled, or replaced by a different one, is left alone without an error, so
  // settling twice is harmless.
  if (it == pending.end() || !it->second.equals(record)) co_return;
  co_await journal_->completeOperation(airportId_, deviceId_, std::move(record));
}

}  // namespace kq
