/*
 * Sends a catalogue action to the panel and returns the data map of its answer. sendAction and
 * sendManifestOwnedAction check the action and the airport's transport mode, then meet in
 * sendEntry, which loads scope and authority and splits by effect class. A check action is posted
 * directly; an effect action is reserved in the journal, posted with its record and settled
 * afterwards. buildQuery turns the request into body, headers and key choice. Between these steps
 * guard compares the live session with the scope taken at the start. Concurrent sends share the
 * reservation lock, which is let go before posting.
 */
#include "client/panel/client_mutation_service.h"

#include <chrono>
#include <set>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/manifest_owned_route.h"
#include "client/panel/provider_selection.h"
#include "client/routing/geo/geo_capability.h"
#include "client/telemetry/relay_response_contracts.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Sent with the authority filed in their record rather than the current one.
bool isIdentityBoundAction(const std::string& action) {
  static const std::set<std::string> actions{
      "auth.send_verify", "auth.forget",     "auth.confirm_desktop", "airport.2fa_verify", "qr.init",
      "qr.status",        "qr.from_panel",   "device.register",      "device.remove",      "device.checkin",
      "user.change_pwd",  "user.reset_sub",  "user.delete",          "cs.open",            "cs.send",
      "cs.send_image"};
  return actions.count(action) > 0;
}

bool isAppOwnedAction(const std::string& action) { return relayResponseContracts().count(action) > 0; }

ArgumentError actionArgumentError(const std::string& message, const std::string& action) {
  return ArgumentError("Invalid argument (action): " + message + ": \"" + action + "\"");
}

// Returns a copy, so the result outlives the answer. A missing "d", a null or an array throws
// FormatException; in sendEntry that happens before settling, so the record of an effect action
// stays pending.
json answerData(const json& answer) {
  const auto data = answer.find("d");
  if (data == answer.end() || !data->is_object()) throw FormatException("client mutation answer data is not a map");
  return *data;
}

// A panel error that names this operation as done: the record can go even though the answer failed.
bool settlesOnError(const EncryptedHttpException& error, const ClientMutationRecord& record) {
  // Code 4091 keeps the record even when its receipt matches, while 4090 with a matching receipt
  // lets it go. The receipt is tested for presence before it is dereferenced.
  return error.isBusinessError() && !error.integrityFailure() && error.code() != 4091 &&
         error.operationReceipt() && receiptMatches(*error.operationReceipt(), record);
}

}  // namespace

ClientMutationService::ClientMutationService(ClientMutationServiceParts parts) : parts_(parts) {
  // The lambdas below capture these references, which name the objects in the parts and not
  // locals, so they stay valid after the constructor returns as long as those objects live.
  PanelSession& session = parts_.session;
  ClientMutationJournal& journal = parts_.journal;
  Clock& clock = parts_.clock;
  collaborators_.loadScope = [&session] { return session.identityScopeSnapshot(); };
  collaborators_.readPreAuthScope = [&session] { return session.preAuthScopeSnapshot(); };
  collaborators_.loadAuthority = [&session](ClientMutationRoute route) {
    return session.requestSessionCredentials(route);
  };
  collaborators_.openStore = [&journal, &clock](const ClientMutationScope& scope) {
    return ClientMutationStore(journal, scope.airportId, scope.deviceId, clock);
  };
  // Holds this, so the service must stay at its address; the header deletes copying. Replacing
  // this collaborator also bypasses buildQuery.
  collaborators_.postRequest = [this](ClientMutationRequest request) { return postRequest(std::move(request)); };
  collaborators_.isCurrentGeneration = [&session](std::int64_t generation) {
    return session.isCurrentGeneration(generation);
  };
}

// Both reads are synchronous, so it can run right after a co_await without suspending again. With
// a scope prepared at configuration generation 3, a current 4 throws even for the same airport.
void ClientMutationService::guard(const ClientMutationScope& scope, std::int64_t loginGeneration) const {
  const ClientMutationScope current = collaborators_.readPreAuthScope();
  if (current.airportId != scope.airportId || current.configGeneration != scope.configGeneration ||
      !collaborators_.isCurrentGeneration(loginGeneration))
    throw UserDataSupersededException();
}

QCoro::Task<json> ClientMutationService::sendAction(std::string action, json params, std::int64_t loginGeneration,
                                                    std::optional<json> selection, ResultCallback callback,
                                                    std::shared_ptr<RequestScope> scope) {
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  if (!entry) throw actionArgumentError("not a client mutation", action);
  // A known mode is enough here, whichever it is; sendManifestOwnedAction insists on v3Required.
  if (!parts_.airport.transportMode()) throw ProviderV3ContractIncompatibility("client_transport_mode_invalid");
  if (!ProviderSelection::allowsV3Mutation(action, selection ? &*selection : nullptr))
    throw ProviderV3ContractIncompatibility("client_v3_action_unsupported");
  co_return co_await sendEntry(*entry, std::move(params), loginGeneration, std::move(callback), false,
                               std::move(scope));
}

QCoro::Task<json> ClientMutationService::sendManifestOwnedAction(std::string action, json params,
                                                                 std::int64_t loginGeneration,
                                                                 std::shared_ptr<RequestScope> scope) {
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  if (!entry || entry->effect != ClientMutationEffect::check || !isAppOwnedAction(action))
    throw actionArgumentError("not a Quib-owned action", action);
  if (parts_.airport.transportMode() != ClientBootstrapTransportMode::v3Required)
    throw ProviderV3ContractIncompatibility("client_v3_required");
  const auto& config = parts_.airport.config();
  // The pointer reaches into the live configuration. It is used up before the first co_await, so a
  // later reload cannot leave it dangling.
  const json* contract = config && config->providerV3Contract ? &*config->providerV3Contract : nullptr;
  const std::optional<json> selection = manifestOwnedSelection(action, contract);
  if (!ProviderSelection::allowsV3Mutation(action, selection ? &*selection : nullptr))
    throw ProviderV3ContractIncompatibility("client_v3_action_unsupported");
  const ResultCallback noCallback;
  co_return co_await sendEntry(*entry, std::move(params), loginGeneration, noCallback, true, std::move(scope));
}

QCoro::Task<json> ClientMutationService::sendEntry(ClientMutationCatalogueEntry entry, json params,
                                                   std::int64_t loginGeneration, ResultCallback callback,
                                                   bool appOwned, std::shared_ptr<RequestScope> scope) {
  const ClientMutationScope mutationScope = co_await collaborators_.loadScope();
  guard(mutationScope, loginGeneration);
  if (mutationScope.deviceId.empty() ||
      (!mutationScope.trustedOriginKnown && parts_.airport.transportMode() != ClientBootstrapTransportMode::legacy))
    throw StateError("V3 client scope unavailable");

  const ClientAuthority authority = co_await collaborators_.loadAuthority(entry.route);
  guard(mutationScope, loginGeneration);
  // This comes before a store is opened, so a signed-out caller leaves no record behind. Pre-auth
  // routes go on without a token.
  if (entry.route == ClientMutationRoute::session && (!authority.sessionToken || authority.accountOwner.empty())) {
    EncryptedHttpException::Fields fields;
    fields.message = "无效的会话";
    fields.code = 2001;
    throw EncryptedHttpException(std::move(fields));
  }
  if (authority.keyId.empty()) throw StateError("V3 client authority unavailable");

  ClientMutationRequest request;
  request.entry = entry;
  request.appOwned = appOwned;
  request.sessionToken = authority.sessionToken;
  request.airportId = mutationScope.airportId;
  request.deviceId = mutationScope.deviceId;
  request.loginGeneration = loginGeneration;
  request.authority = authority;
  request.scope = std::move(scope);

  // Check actions carry no operation id and are done once posted: no store is opened, and a
  // callback passed in is not called.
  if (entry.effect == ClientMutationEffect::check) {
    // ordered_json keeps insertion order, so the keys are sorted to give equal params the same
    // text.
    json sorted = sortedKeyMap(params);
    checkRouteBodyBudget(entry, sorted);
    request.params = std::move(sorted);
    const json answer = co_await collaborators_.postRequest(std::move(request));
    guard(mutationScope, loginGeneration);
    co_return answerData(answer);
  }

  const ClientMutationStore store = collaborators_.openStore(mutationScope);
  std::optional<ClientMutationRecord> reserved;
  {
    // Released on every way out of this block, a failed reservation included.
    AsyncLock::Guard position = co_await reservations_.lock();
    // The login or airport can change during the wait for the lock, so this is checked again
    // before a record is written.
    guard(mutationScope, loginGeneration);
    reserved = co_await store.reserveOperation(authority.accountOwner, mutationScope.airportId, authority.key,
                                               authority.keyId, authority.sessionToken.value_or(""), entry,
                                               mutationScope.deviceId, std::move(params));
  }
  const ClientMutationRecord record = std::move(*reserved);
  guard(mutationScope, loginGeneration);
  if (record.authorityKey.empty()) throw StateError("persisted V3 client authority unavailable");

  // From here the record's params are sent instead of the caller's, so body and operation id
  // belong to the same reservation.
  request.params = record.params;
  request.record = record;
  json answer;
  // co_await is not allowed inside a catch handler, so the exception is kept here and the settling
  // is done after the handlers.
  std::exception_ptr failure;
  bool panelError = false;
  bool settle = false;
  try {
    answer = co_await collaborators_.postRequest(std::move(request));
  } catch (const EncryptedHttpException& error) {
    failure = std::current_exception();
    panelError = true;
    settle = settlesOnError(error, record);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // If the login or scope has changed, guard's exception replaces the panel error and the record
    // stays. Failures of other types are rethrown unchanged, with the record still pending.
    if (panelError) {
      guard(mutationScope, loginGeneration);
      if (settle) {
        co_await store.settleOperation(record);
        guard(mutationScope, loginGeneration);
      }
    }
    std::rethrow_exception(failure);
  }

  guard(mutationScope, loginGeneration);
  json data = answerData(answer);
  // The callback runs before settling: if it throws, the record survives and the next identical
  // request reuses its operation id.
  if (callback) {
    co_await callback(data);
    guard(mutationScope, loginGeneration);
  }
  co_await store.settleOperation(record);
  guard(mutationScope, loginGeneration);
  co_return data;
}

QCoro::Task<json> ClientMutationService::postRequest(ClientMutationRequest request) {
  ClientMutationQuery query = buildQuery(request);
  co_return co_await parts_.http.sendQuery(std::move(query.body), query.retryAllowed, std::move(query.path),
                                           request.loginGeneration, request.airportId, std::move(query.options));
}

ClientMutationQuery ClientMutationService::buildQuery(const ClientMutationRequest& request) const {
  const std::string& action = request.entry.action;
  const bool identityBound = isIdentityBoundAction(action);
  const ClientMutationRecord* record = request.record ? &*request.record : nullptr;

  std::optional<std::string> sessionToken = request.sessionToken;
  // An empty stored token or the marker "legacy-unknown" leaves the current token in place, while
  // the stored key is still used below.
  if (identityBound && record && !record->authoritySessionToken.empty() &&
      record->authoritySessionToken != "legacy-unknown")
    sessionToken = record->authoritySessionToken;

  ClientMutationQuery query;
  // ordered_json writes keys in insertion order, giving v, a, p, geo_caps for routing rules, s, t,
  // o. Moving an assignment changes the body text.
  query.body = json{{"v", 2}, {"a", action}, {"p", request.params}};
  if (isRoutingRuleAction(action)) query.body["geo_caps"] = parts_.geo.currentGeoCaps();
  query.body["s"] = sessionToken ? json(*sessionToken) : json(nullptr);
  // t is the time of this build and moves on with a resend, while o.created_at stays as reserved.
  query.body["t"] = std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
  if (record) query.body["o"] = json{{"id", record->operationId}, {"created_at", record->operationCreatedAt}};

  PanelQueryOptions& options = query.options;
  if (identityBound) {
    if (record) {
      options.expectedKeyId = record->authorityKeyId;
      options.authorityKey = record->authorityKey;
    }
  } else {
    options.expectedKeyId = request.authority.keyId;
    options.authorityKey = request.authority.key;
  }
  options.expectedDeviceId = record ? record->deviceId : request.deviceId;
  if (record) {
    options.extraHeaders = {{"idempotency-key", record->operationId},
                            {"x-client-operation-created-at", std::to_string(record->operationCreatedAt)}};
  }
  if (request.appOwned) {
    // action is a reference into the request, but the capture copies the string, so the check can
    // run after the request is gone.
    options.answerTextCheck = [action](const std::string& text) { EncryptedHttpClient::checkRelayEnvelope(action, text); };
  } else {
    ZuvavOroz& core = parts_.core;
    options.answerTextCheck = [&core, action](const std::string& text) { validateV3ResponseStrict(core, action, text); };
  }
  // An effect action gets no retry from the HTTP layer; repeating it is left to a new send, which
  // finds the record. So device.heartbeat gives true, while session.refresh and plan.order give
  // false.
  query.retryAllowed = request.entry.effect == ClientMutationEffect::check && action != "session.refresh";
  options.allowKeyRefresh = query.retryAllowed;
  options.scope = request.scope;
  query.path = request.entry.path();
  return query;
}

}  // namespace kq
