/*
 * Runs a panel action from the caller's parameters to the answer's data. query() opens a request
 * scope and hands runQuery to the session recovery as a repeatable attempt. An attempt goes either
 * to the mutation service or along a query route, where sendWithV2Fallback may send the same body
 * once more on the V2 path. Airport id and login generation are noted before the waits and
 * compared after them, so that work begun for one airport or login does not continue under
 * another. Copies of large requests are made on a worker.
 */
#include "client/panel/action_client.h"

#include <set>

#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/large_document.h"
#include "client/panel/native_core_check.h"
#include "client/panel/panel_session.h"
#include "client/panel/provider_selection.h"
#include "client/routing/geo/geo_capability.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

}  // namespace

// Names are matched exactly. An action missing from this set is sent with the retry flag on, so
// one that must not be repeated has to be listed here.
bool isNoRetryAction(const std::string& action) {
  static const std::set<std::string> actions = {"auth.register",
                                                "auth.forget",
                                                "device.register",
                                                "device.remove",
                                                "user.redeem",
                                                "user.change_pwd",
                                                "plan.order",
                                                "plan.pay",
                                                "order.cancel",
                                                "invite.generate",
                                                "user.add_rule_subscription",
                                                "user.create_rule_subscription_from_entries",
                                                "user.update_rule_subscription",
                                                "user.remove_rule_subscription",
                                                "user.refresh_rule_subscriptions",
                                                "user.set_default_rule_group_enabled",
                                                "user.fork_default_rule_group",
                                                "user.fork_rule_subscription",
                                                "user.update_rule_entries",
                                                "airport.2fa_verify",
                                                "cs.send",
                                                "cs.send_image"};
  return actions.count(action) > 0;
}

bool isWorkerDecodedAction(const std::string& action) {
  return action == "user.sub" || action == "user.routing_rules" || action == "user.bundle_runtime_fetch";
}

// "user.routing_rules" needs its own test because it does not contain "rule_" with the underscore;
// "user.add_rule_subscription" does. A match makes runQuery load the geo snapshot digest and add
// "geo_caps" to the body.
bool isRoutingRuleAction(const std::string& action) {
  return action.starts_with("user.") && (action.find("rule_") != std::string::npos || action == "user.routing_rules");
}

// An attempt's own copy of the caller's parameters; a large request's is made on a worker.
QCoro::Task<json> attemptCopy(std::shared_ptr<const json> params) {
  if (!isLargeDocument(*params)) co_return json(*params);
  // The closure holds its own reference, so the parameters stay alive for as long as the worker
  // reads them.
  auto copy = [params] { return json(*params); };
  co_return co_await runOnWorker(std::move(copy), "kq-panel-copy");
}

// A missing or null "d" counts as an answer without data and gives an empty map, so callers can
// look up members at once. Any other type, such as {"d":[1]}, throws.
json queryAnswerData(const json& answer) {
  const auto d = answer.find("d");
  if (d == answer.end() || d->is_null()) return json::object();
  if (!d->is_object()) throw FormatException("answer member \"d\" is not a map");
  return *d;
}

ActionClient::ActionClient(ActionClientParts parts) : parts_(std::move(parts)) {}

// Meant to be called after a wait: the arguments are what the caller noted before it, and a change
// in either one ends the request with an exception.
void ActionClient::ensureScopeCurrent(const std::string& airportId, std::int64_t generation) const {
  if (parts_.airport.airportId() != airportId || parts_.session.loginGeneration() != generation)
    throw RequestScopeSupersededException();
}

// The closures capture this client, so it has to outlive the returned task. Success and failure
// leave by the same path at the end, which lets a large request be released in both cases.
QCoro::Task<json> ActionClient::query(std::string action, json params, MutationResultCallback callback,
                                      std::shared_ptr<RequestScope> scope) {
  // Shared by the closures and the recovery's copies of them; each attempt takes one copy. Copied
  // into each and freed again, a 200,000-host request held the UI thread a few hundred ms.
  auto shared = std::make_shared<const json>(std::move(params));
  std::function<QCoro::Task<json>(std::shared_ptr<RequestScope>)> body =
      [this, action, shared, callback = std::move(callback)](std::shared_ptr<RequestScope> open) -> QCoro::Task<json> {
    // Noted once, when the scope opens, and used by the guard throughout the recovery. runQuery
    // notes its own pair for each attempt.
    const std::string airportId = parts_.airport.airportId();
    const std::int64_t generation = parts_.session.loginGeneration();
    SessionRecovery::Attempt attempt = [this, action, callback, shared, open] {
      return runQuery(action, callback, shared, open);
    };
    SessionRecovery::Guard guard = [this, airportId, generation] { ensureScopeCurrent(airportId, generation); };
    co_return co_await parts_.recovery.runWithRecovery(action, std::move(attempt), std::move(guard));
  };
  // A coroutine cannot wait inside a catch handler, so the exception is kept until the release
  // below is done.
  std::exception_ptr failure;
  json answer;
  try {
    answer = co_await runInRequestScope(std::move(scope), std::move(body), parts_.clock);
  } catch (...) {
    failure = std::current_exception();
  }
  if (isLargeDocument(*shared)) {
    // The last holder: the large request is freed on a worker, not the UI thread.
    auto release = [held = std::move(shared)]() mutable { held.reset(); };
    co_await runOnWorker(std::move(release), "kq-panel-release");
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// One attempt. The state it depends on is copied first, then it chooses between the mutation
// service and a query route, and finally it builds and sends the envelope. After most waits the
// scope is checked before going on.
QCoro::Task<json> ActionClient::runQuery(std::string action, MutationResultCallback callback,
                                         std::shared_ptr<const json> params, std::shared_ptr<RequestScope> scope) {
  const std::string airportId = parts_.airport.airportId();
  const std::int64_t generation = parts_.session.loginGeneration();
  const std::optional<ClientBootstrapTransportMode> mode = parts_.airport.transportMode();
  const std::optional<std::string> installationId = parts_.session.cachedDeviceId();
  // Read before the first wait: the configuration may be replaced while this attempt waits.
  const std::optional<AirportConfig>& config = parts_.airport.config();
  // config refers to the live configuration, so the selection is copied out of it.
  const std::optional<json> selection = config ? config->providerApiSelection : std::nullopt;

  // A catalogued action still goes on to the query route below when the selection does not allow
  // it as a V3 mutation and the transport mode does not require V3.
  if (ClientMutationCatalogue::lookup(action)) {
    std::optional<json> mutationSelection = selection;
    if (!mutationSelection) {
      // Copied before the wait for the same reason as the selection.
      std::optional<json> contract = config ? config->providerV3Contract : std::nullopt;
      mutationSelection = co_await resolveProviderSelection(parts_.core, parts_.clock, std::move(contract), airportId,
                                                            installationId.value_or(""));
    }
    // An unset mode compares unequal to v3Required, so it never forces this branch.
    if (ProviderSelection::allowsV3Mutation(action, &*mutationSelection) ||
        mode == ClientBootstrapTransportMode::v3Required) {
      // The mutation service checks the scope first thing.
      json own = co_await attemptCopy(params);
      co_return co_await parts_.sendMutation(action, std::move(own), generation, std::move(mutationSelection),
                                             std::move(callback), std::move(scope));
    }
  }

  // Decided from the configuration's own selection, which is null when there is none, even if one
  // was resolved for the mutation check above.
  const QueryRoute route =
      decideQueryRoute(selection ? &*selection : nullptr, action, airportId, installationId, mode);
  // The core judges V3 answers, so it has to be loaded before the request goes out.
  if (route.usesV3) {
    co_await ensureNativeCoreLoaded(parts_.core);
    ensureScopeCurrent(airportId, generation);
  }
  // Stays null when the route needs no token or the session has none; "s" is sent either way.
  json token = nullptr;
  if (needsSessionToken(action, route)) {
    const std::optional<std::string> sessionToken = co_await parts_.session.getSessionToken();
    ensureScopeCurrent(airportId, generation);
    if (sessionToken) token = *sessionToken;
  }
  const bool routingRules = isRoutingRuleAction(action);
  // Has to finish before currentGeoCaps is read for the body.
  if (routingRules) co_await parts_.geo.loadShippedSnapshotDigest();

  json own = co_await attemptCopy(params);
  // Covers the waits for both the digest and the copy.
  ensureScopeCurrent(airportId, generation);
  json body = {{"v", 2}, {"a", action}, {"p", std::move(own)}};
  if (routingRules) body["geo_caps"] = parts_.geo.currentGeoCaps();
  body["s"] = std::move(token);
  // Whole seconds, with the fraction cut off: 1,700,000,000,999,999 microseconds give 1700000000.
  // Read after the waits, so that they do not age the timestamp.
  body["t"] = std::chrono::duration_cast<std::chrono::microseconds>(parts_.clock.now().time_since_epoch()).count() /
              1'000'000;

  // Made once per attempt, so a V3 send and its V2 resend share one trace id.
  const std::string traceId = makeOperationTag(action);
  // Used for both sends. The path tells them apart: the status classifier is attached for the V3
  // path alone.
  Send send = [this, action, route, generation, airportId, traceId, scope](
                  std::string path, json sent, AnswerValidator validator) -> QCoro::Task<json> {
    PanelQueryOptions options;
    options.traceId = traceId;
    options.decodeOnWorker = isWorkerDecodedAction(action);
    options.answerTextHook = std::move(validator);
    options.scope = scope;
    if (route.usesV3 && path == route.path) {
      // A provider's decision to fall back is final: another relay would answer the same.
      options.statusClassifier = [this, action, allowed = route.v2FallbackAllowed](int status,
                                                                                  const std::string& text) {
        // A 200 is left to the answer validator, and where no fallback is allowed there is no such
        // decision to recognise.
        if (status == 200 || !allowed) return false;
        try {
          return parts_.core.validateProviderV3Response(action, allowed, status, text) ==
                 ProviderV3ResponseDecision::fallbackV2;
        } catch (...) {
          // An exception from the core is no decision to fall back. sendWithV2Fallback asks the
          // core again and deals with the exception there.
          return false;
        }
      };
    }
    return parts_.http.sendQuery(std::move(sent), !isNoRetryAction(action), std::move(path), generation, airportId,
                                 std::move(options));
  };
  // Runs just before the V2 resend, so a request whose airport or login has changed meanwhile is
  // not sent again.
  std::function<void()> fallbackHook = [this, airportId, generation] { ensureScopeCurrent(airportId, generation); };
  const json answer = co_await sendWithV2Fallback(action, std::move(fallbackHook), std::move(body), route,
                                                  std::move(send));
  // An answer that arrives after such a change is dropped instead of being returned as current
  // data.
  ensureScopeCurrent(airportId, generation);
  co_return queryAnswerData(answer);
}

// Sends on the route's path and, if a V3 answer fails with a status and a body, lets the core
// decide whether that means V2. The resend happens at most once, and its own failure goes straight
// to the caller.
QCoro::Task<json> ActionClient::sendWithV2Fallback(std::string action, std::function<void()> fallbackHook, json body,
                                                   QueryRoute route, Send send) {
  AnswerValidator validator;
  if (route.usesV3) {
    // The verdict is ignored because only an exception matters here: it marks a 200 answer that
    // the core does not accept.
    validator = [this, action, allowed = route.v2FallbackAllowed](const std::string& text) {
      (void)parts_.core.validateProviderV3Response(action, allowed, 200, text);
    };
  }
  std::exception_ptr failure;
  int status = 0;
  std::string answerBody;
  // Kept only for a resend on V2, which only a V3 route that allows it can ask for. The first send
  // takes a copy, made on a worker for a large request as the attempts' own copies are; the worker
  // shares the kept body, so it stays whole while it reads it.
  auto kept = std::make_shared<json>(std::move(body));
  try {
    json first;
    if (route.usesV3 && route.v2FallbackAllowed) {
      auto copy = [kept] { return json(*kept); };
      QCoro::Task<json> copying = workLargeOffUiThread(isLargeDocument(*kept), std::move(copy), "kq-panel-copy");
      first = co_await std::move(copying);
    } else {
      // With no resend possible, the body is moved and no copy is paid for.
      first = std::move(*kept);
    }
    json answer = co_await send(route.path, std::move(first), std::move(validator));
    co_return answer;
  } catch (const EncryptedHttpException& e) {
    // The core judges a status together with a body; lacking either, or on a V2 route, the failure
    // goes to the caller as it is.
    if (!route.usesV3 || !e.httpStatus() || !e.body()) throw;
    // Status, body and exception are carried out of the handler, because the resend has to wait
    // and a handler cannot.
    failure = std::current_exception();
    status = *e.httpStatus();
    answerBody = *e.body();
  }

  // Stays false when the core reports an incompatibility, so the first failure is the one rethrown
  // below.
  bool fallback = false;
  try {
    fallback = parts_.core.validateProviderV3Response(action, route.v2FallbackAllowed, status, answerBody) ==
               ProviderV3ResponseDecision::fallbackV2;
  } catch (const ProviderV3ContractIncompatibility& decision) {
    // The panel's answer says more than the core's verdict on it (status, Retry-After, relay
    // reason): the caller gets the answer, the verdict goes to the log.
    appLog("[ActionClient] " + action + " HTTP " + std::to_string(status) + " kept, core: " + decision.reason());
  }
  if (!fallback) std::rethrow_exception(failure);
  fallbackHook();
  // The V2 answer is sent without a validator, since the check applies to V3 answers.
  AnswerValidator none;
  json answer = co_await send(route.fallbackPath, std::move(*kept), std::move(none));
  co_return answer;
}

}  // namespace kq
