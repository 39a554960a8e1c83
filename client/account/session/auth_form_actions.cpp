/*
 * Signs the user in by password, registration or QR token, and sends the related panel actions
 * such as verification codes and password resets. The three session-creating paths meet in
 * establish, which opens a new login generation, runs the action, commits the credentials and
 * fills the session data cache. Afterwards a password login hands its details to the remember
 * hook, while the other two await the fresh relogin hook. The remaining actions go straight
 * through the query hook and leave the generation alone.
 */
#include "client/account/session/auth_form_actions.h"

#include <exception>
#include <utility>

#include "client/account/session/client_auth_lifecycle.h"
#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/auth_answer.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// An empty text counts as missing, so optional form fields left blank are not sent.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

constexpr char kAirportMismatch[] = "当前登录机场与二维码不匹配";

}  // namespace

// The generation moves before the request starts, so an answer still under way for an older one no
// longer matches the cache.
QCoro::Task<AccountAuthActions::Session> AccountAuthActions::establish(std::string action, Json parameters) {
  SessionDataCache& cache = parts_.cache;
  const std::int64_t generation = cache.nextGeneration();
  QCoro::Task<Json> request = parts_.lifecycle.run(std::move(action), std::move(parameters), generation);
  const Json data = co_await std::move(request);
  cache.expectGeneration(generation);

  // The whole answer is parsed before the commit below, so a parse failure leaves this method's
  // writes undone.
  Session session;
  session.generation = generation;
  session.token = parseAuthSessionToken(data);
  // Indexing a missing key of a const JSON object is undefined, hence the contains check.
  session.account = parseAuthUserInfo(data.contains("u") ? data["u"] : Json());
  const std::optional<std::string> refresh = readRefreshCredential(data);
  session.owner = extractUserId(session.account).value_or("");
  QCoro::Task<void> committing =
      applySessionCredentials(parts_.api, generation, refresh, session.token, false, session.owner);
  co_await std::move(committing);
  if (data.contains("caps") && !data["caps"].is_null()) cache.setCapabilities(data["caps"], generation);
  cache.setUserInfo(session.account, generation);
  // The commit may have suspended, and another sign-in may have begun meanwhile; the caller then
  // gets an error instead of a replaced session.
  cache.expectGeneration(generation);
  co_return session;
}

QCoro::Task<Json> AccountAuthActions::login(std::string email, std::string password) {
  // Copied, not moved: the remember hook below still needs both texts.
  Json parameters{{"e", email}, {"k", password}};
  QCoro::Task<Session> establishing = establish("auth.login", std::move(parameters));
  Session session = co_await std::move(establishing);
  if (parts_.rememberCredentials) {
    // The callback holds the cache pointer and the generation by value, so it can outlive this
    // coroutine but not the cache. It turns false as soon as another generation begins.
    SessionDataCache* cache = &parts_.cache;
    const std::int64_t generation = session.generation;
    parts_.rememberCredentials(PasswordSignIn{
        parts_.airportId ? parts_.airportId() : std::string(), std::move(email),
        [cache, generation] { return cache->generation() == generation; }, session.owner, std::move(password),
        session.token});
  }
  co_return std::move(session.account);
}

QCoro::Task<Json> AccountAuthActions::registerUser(std::string email, std::string password,
                                                   std::optional<std::string> code,
                                                   std::optional<std::string> inviteCode) {
  Json parameters{{"e", std::move(email)}, {"k", std::move(password)}};
  if (given(inviteCode)) parameters["ic"] = *inviteCode;
  if (given(code)) parameters["ec"] = *code;
  return establishWithoutPassword("auth.register", std::move(parameters));
}

// The session is already committed when the hook runs, so a failure of the hook reaches the caller
// with the new credentials in place.
QCoro::Task<Json> AccountAuthActions::establishWithoutPassword(std::string action, Json parameters) {
  QCoro::Task<Session> establishing = establish(std::move(action), std::move(parameters));
  Session session = co_await std::move(establishing);
  if (parts_.startFreshRelogin) {
    QCoro::Task<void> resetting = parts_.startFreshRelogin();
    co_await std::move(resetting);
  }
  co_return std::move(session.account);
}

// Trims both texts in place, so callers send the trimmed value: " abc " goes out as "abc", and a
// blank one throws with the given message. Without an airportId hook the airport comparison is
// skipped.
void AccountAuthActions::checkQuickLoginArguments(std::string& value, const char* required, std::string& airportId) const {
  value = trimmed(value);
  airportId = trimmed(airportId);
  if (value.empty()) throw ArgumentError(required);
  if (airportId.empty()) throw ArgumentError("airportId is required");
  if (parts_.airportId && parts_.airportId() != airportId) throw StateError(kAirportMismatch);
}

// The check comes before establish, so a rejected code does not advance the generation.
QCoro::Task<Json> AccountAuthActions::loginWithQrToken(std::string token, std::string airportId) {
  checkQuickLoginArguments(token, "token is required", airportId);
  QCoro::Task<Json> establishing = establishWithoutPassword("auth.token_login", Json{{"token", std::move(token)}});
  co_return co_await std::move(establishing);
}

QCoro::Task<void> AccountAuthActions::confirmDesktopLogin(std::string sid, std::string airportId) {
  checkQuickLoginArguments(sid, "sid is required", airportId);
  if (!parts_.query) throw StateError("panel actions unavailable");
  QCoro::Task<Json> confirming = parts_.query("auth.confirm_desktop", Json{{"sid", std::move(sid)}});
  co_await std::move(confirming);
}

QCoro::Task<void> AccountAuthActions::signIn(std::string email, std::string password) {
  try {
    QCoro::Task<Json> signingIn = login(std::move(email), std::move(password));
    co_await std::move(signingIn);
  } catch (const EncryptedHttpException& e) {
    // Built as an exception_ptr so that the trace id of the exception being handled can be
    // attached before the new one is thrown. Other exception types pass unchanged.
    std::exception_ptr converted = std::make_exception_ptr(AuthApiException::fromHttpError(e));
    if (auto traceId = attachedTraceId(std::current_exception())) attachTraceIdToError(converted, std::move(*traceId));
    std::rethrow_exception(converted);
  }
}

QCoro::Task<void> AccountAuthActions::registerAccount(std::string email, std::string password,
                                                      std::optional<std::string> code,
                                                      std::optional<std::string> inviteCode) {
  QCoro::Task<Json> registering =
      registerUser(std::move(email), std::move(password), std::move(code), std::move(inviteCode));
  co_await std::move(registering);
}

QCoro::Task<void> AccountAuthActions::sendVerifyCode(std::string email) {
  if (!parts_.query) throw StateError("panel actions unavailable");
  QCoro::Task<Json> sending = parts_.query("auth.send_verify", Json{{"e", std::move(email)}});
  co_await std::move(sending);
}

// One action serves every combination: with neither code nor new password only "e" is sent, with
// both also "ec" and "k".
QCoro::Task<void> AccountAuthActions::forgotPassword(std::string email, std::optional<std::string> code,
                                                     std::optional<std::string> newPassword) {
  if (!parts_.query) throw StateError("panel actions unavailable");
  Json parameters{{"e", std::move(email)}};
  if (given(code)) parameters["ec"] = *code;
  if (given(newPassword)) parameters["k"] = *newPassword;
  QCoro::Task<Json> sending = parts_.query("auth.forget", std::move(parameters));
  co_await std::move(sending);
}

}  // namespace kq
