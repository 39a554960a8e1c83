#pragma once
// The sender of the client mutation catalogue. A catalogue action never travels as an ordinary
// query: it goes to its V3 path with the client's authority, checked against the scope it was
// prepared in, and an effect-class action is first reserved in the journal so that a resend of the
// same request carries the same operation id ("idempotency-key") and the panel can recognise it.
// Reservations are ordered through one chain; posting is not. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/async_lock.h"
#include "client/foundation/async/clock.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/client_mutation_record.h"
#include "client/panel/client_mutation_store.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_session.h"

namespace kq {

class AirportService;
class GeoCapability;
class RequestScope;
class ZuvavOroz;

// One send of a catalogue action.
struct ClientMutationRequest {
  ClientMutationCatalogueEntry entry;
  bool appOwned = false;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  std::optional<std::string> sessionToken;
  std::optional<ClientMutationRecord> record;  // none for the check class
  std::string airportId;
  std::string deviceId;
  std::int64_t loginGeneration = 0;
  ClientAuthority authority;
  std::shared_ptr<RequestScope> scope;
};

// What postRequest hands to EncryptedHttpClient::sendQuery.
struct ClientMutationQuery {
  nlohmann::ordered_json body;
  bool retryAllowed = false;
  std::string path;
  PanelQueryOptions options;
};

struct ClientMutationServiceParts {
  EncryptedHttpClient& http;
  AirportService& airport;
  ZuvavOroz& core;
  GeoCapability& geo;
  PanelSession& session;
  ClientMutationJournal& journal;
  Clock& clock;
};

class ClientMutationService {
 public:
  using ResultCallback = std::function<QCoro::Task<void>(nlohmann::ordered_json data)>;

  // Each defaults to the parts; tests and later subsystems replace them one by one.
  struct Collaborators {
    std::function<QCoro::Task<ClientMutationScope>()> loadScope;
    std::function<ClientMutationScope()> readPreAuthScope;
    std::function<QCoro::Task<ClientAuthority>(ClientMutationRoute route)> loadAuthority;
    std::function<ClientMutationStore(const ClientMutationScope& scope)> openStore;
    std::function<QCoro::Task<nlohmann::ordered_json>(ClientMutationRequest request)> postRequest;
    std::function<bool(std::int64_t loginGeneration)> isCurrentGeneration;
  };

  explicit ClientMutationService(ClientMutationServiceParts parts);
  // The process-wide service, made by the panel's production wiring.
  static ClientMutationService& instance();
  ClientMutationService(const ClientMutationService&) = delete;
  ClientMutationService& operator=(const ClientMutationService&) = delete;

  Collaborators& collaborators() { return collaborators_; }

  // The data map of the answer. ArgumentError for an action outside the catalogue.
  QCoro::Task<nlohmann::ordered_json> sendAction(std::string action, nlohmann::ordered_json params,
                                                 std::int64_t loginGeneration,
                                                 std::optional<nlohmann::ordered_json> selection,
                                                 ResultCallback callback = {},
                                                 std::shared_ptr<RequestScope> scope = nullptr);
  // The app-owned actions, whose answers the application checks itself.
  QCoro::Task<nlohmann::ordered_json> sendManifestOwnedAction(std::string action, nlohmann::ordered_json params,
                                                              std::int64_t loginGeneration,
                                                              std::shared_ptr<RequestScope> scope = nullptr);
  QCoro::Task<nlohmann::ordered_json> sendEntry(ClientMutationCatalogueEntry entry, nlohmann::ordered_json params,
                                                std::int64_t loginGeneration, ResultCallback callback, bool appOwned,
                                                std::shared_ptr<RequestScope> scope);
  // Builds and posts one request; the inner answer.
  QCoro::Task<nlohmann::ordered_json> postRequest(ClientMutationRequest request);
  // The body, route and sender options of one request: session token, key, device and retry rules.
  ClientMutationQuery buildQuery(const ClientMutationRequest& request) const;

 private:
  // UserDataSupersededException unless the airport, the configuration and the login are still those
  // the mutation was prepared for.
  void guard(const ClientMutationScope& scope, std::int64_t loginGeneration) const;

  ClientMutationServiceParts parts_;
  Collaborators collaborators_;
  AsyncLock reservations_;
};

}  // namespace kq
