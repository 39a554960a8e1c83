#pragma once
// The one entry of every panel action: ActionClient::query takes a dotted action name and its
// parameters and returns the answer's data map. It does not seal or transport anything itself; it
// runs the call in a request scope behind automatic re-login, fences the result on the airport id
// and the login generation captured at the start, and decides how the action travels: catalogue
// mutations to the mutation sender, every other action to the route of decideQueryRoute, with one
// resend on V2 when the native core's validator says so. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/panel/query_route.h"
#include "client/panel/request_scope.h"

namespace kq {

class AirportService;
class Clock;
class EncryptedHttpClient;
class GeoCapability;
class PanelSession;
class SessionRecovery;
class ZuvavOroz;

// Runs after the panel accepted an effect-class mutation, before its journal entry is cleared.
using MutationResultCallback = std::function<QCoro::Task<void>(nlohmann::ordered_json data)>;
// Sends one catalogue action as a client mutation; its result is the call's data map.
using MutationSender = std::function<QCoro::Task<nlohmann::ordered_json>(
    std::string action, nlohmann::ordered_json params, std::int64_t loginGeneration,
    std::optional<nlohmann::ordered_json> selection, MutationResultCallback callback,
    std::shared_ptr<RequestScope> scope)>;

struct ActionClientParts {
  EncryptedHttpClient& http;
  AirportService& airport;
  ZuvavOroz& core;
  PanelSession& session;
  SessionRecovery& recovery;
  GeoCapability& geo;
  Clock& clock;
  MutationSender sendMutation;
};

// Such a query is never re-sent to another relay candidate after a retryable failure.
bool isNoRetryAction(const std::string& action);
// Their decrypted answers are parsed on a worker thread.
bool isWorkerDecodedAction(const std::string& action);
// "user." actions about rules: their queries carry the core's geo capabilities.
bool isRoutingRuleAction(const std::string& action);
// The answer's "d" as a map: {} when absent or null; FormatException for any other type.
nlohmann::ordered_json queryAnswerData(const nlohmann::ordered_json& answer);

class ActionClient {
 public:
  // The check a V3 answer's decrypted text must pass; it throws to fail the query.
  using AnswerValidator = std::function<void(const std::string& text)>;
  // One send of a query body on a path, with the answer check of a V3 route (empty otherwise).
  using Send = std::function<QCoro::Task<nlohmann::ordered_json>(std::string path, nlohmann::ordered_json body,
                                                                 AnswerValidator validator)>;

  explicit ActionClient(ActionClientParts parts);
  ActionClient(const ActionClient&) = delete;
  ActionClient& operator=(const ActionClient&) = delete;
  // The process-wide client, made by the application's wiring.
  static ActionClient& instance();

  // The data map of the answer. The callback is used only when the action goes out as an
  // effect-class mutation. A nested call passes its outer call's scope, so both share its id.
  QCoro::Task<nlohmann::ordered_json> query(std::string action,
                                            nlohmann::ordered_json params = nlohmann::ordered_json::object(),
                                            MutationResultCallback callback = {},
                                            std::shared_ptr<RequestScope> scope = nullptr);
  // One attempt of a call, in the given open scope; the parameters are shared by the attempts.
  QCoro::Task<nlohmann::ordered_json> runQuery(std::string action, MutationResultCallback callback,
                                               std::shared_ptr<const nlohmann::ordered_json> params,
                                               std::shared_ptr<RequestScope> scope);
  // Sends on the route's path; a non-200 V3 answer that the core sends back to V2 is sent once
  // more on the fallback path, after the hook. Any other failure is raised unchanged.
  QCoro::Task<nlohmann::ordered_json> sendWithV2Fallback(std::string action, std::function<void()> fallbackHook,
                                                         nlohmann::ordered_json body, QueryRoute route, Send send);
  // Throws RequestScopeSupersededException unless the airport id and the login generation are
  // still the given ones.
  void ensureScopeCurrent(const std::string& airportId, std::int64_t generation) const;

 private:
  ActionClientParts parts_;
};

// ActionClient::instance().query without callback, in a scope of its own.
inline QCoro::Task<nlohmann::ordered_json> queryAction(std::string action,
                                                       nlohmann::ordered_json params = nlohmann::ordered_json::object()) {
  return ActionClient::instance().query(std::move(action), std::move(params));
}

}  // namespace kq
