#pragma once
// A client mutation journal in memory: records are kept as the JSON they would be stored as and
// decoded on every load, so a record that does not survive its own round trip is not loaded.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/client_mutation_store.h"
#include "client/panel/large_document.h"

namespace kq::test {

class InMemoryClientMutationJournal : public ClientMutationJournal {
 public:
  using Scope = std::pair<std::string, std::string>;

  QCoro::Task<PendingClientMutations> load(std::string airportId, std::string deviceId) override {
    ++loads;
    co_return co_await decodeAsync({airportId, deviceId});
  }

  QCoro::Task<ClientMutationRecord> persistOperation(std::string airportId, std::string deviceId,
                                                     ClientMutationRecord record) override {
    ++persists;
    const Scope scope{airportId, deviceId};
    const std::string fingerprint = record.requestFingerprint;
    if (const auto filed = co_await decodeAsync(scope); filed.count(fingerprint)) co_return filed.at(fingerprint);
    if (onPersist) record = onPersist(std::move(record));
    auto& operations = scopes[scope];
    if (operations.contains(fingerprint))
      throw StateError("client mutation operation held by a record of another version");
    operations[fingerprint] = record.toJson();
    co_return record;
  }

  QCoro::Task<void> completeOperation(std::string airportId, std::string deviceId,
                                      ClientMutationRecord record) override {
    ++completes;
    const Scope scope{airportId, deviceId};
    const auto filed = co_await decodeAsync(scope);
    const auto it = filed.find(record.requestFingerprint);
    if (it == filed.end() || !it->second.equals(record)) co_return;
    scopes[scope].erase(record.requestFingerprint);
    if (scopes[scope].empty()) scopes.erase(scope);
    co_return;
  }

  std::size_t pending(const std::string& airportId, const std::string& deviceId) const {
    const auto it = scopes.find({airportId, deviceId});
    return it == scopes.end() ? 0 : it->second.size();
  }

  // Fingerprint to stored record JSON, per scope.
  std::map<Scope, nlohmann::ordered_json> scopes;
  // Lets a test change what gets filed.
  std::function<ClientMutationRecord(ClientMutationRecord)> onPersist;
  int loads = 0;
  int persists = 0;
  int completes = 0;

 private:
  // As the secure journal does, a large scope is decoded on a worker, from a copy.
  QCoro::Task<PendingClientMutations> decodeAsync(const Scope& scope) const {
    const auto it = scopes.find(scope);
    if (it == scopes.end()) co_return PendingClientMutations{};
    auto decoding = [scope, operations = it->second] { return decode(scope, operations); };
    co_return co_await workLargeOffUiThread(isLargeDocument(it->second), std::move(decoding), "test-journal-load");
  }

  static PendingClientMutations decode(const Scope& scope, const nlohmann::ordered_json& operations) {
    PendingClientMutations out;
    for (const auto& [fingerprint, value] : operations.items()) {
      try {
        ClientMutationRecord record = ClientMutationRecord::fromJson(value);
        if (record.requestFingerprint == fingerprint && record.airportId == scope.first &&
            record.deviceId == scope.second)
          out.emplace(fingerprint, std::move(record));
      } catch (const std::exception&) {
        // an undecodable record stays filed and blocks only its own fingerprint
      }
    }
    return out;
  }
};

}  // namespace kq::test
