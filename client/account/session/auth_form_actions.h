#pragma once
// The account actions of the sign-in form: password sign-in, registration, the e-mail code and the
// password reset. Sign-in and registration take a new login generation before their request (every
// cached datum of the previous login goes), run the journaled identity operation, commit the
// session it brought and the account's capabilities and user information, and check the generation
// after every wait, so a newer login meanwhile ends them with SessionGenerationChangedError. The
// code and the reset are pre-auth panel mutations whose answers are not used. Nothing here logs an
// address, a password, a code or a token. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class ApiConfig;
class ClientAuthLifecycle;
class SessionDataCache;

// What the sign-in screen asks of the account; the screen's tests give it fakes.
class AuthFormActions {
 public:
  virtual ~AuthFormActions() = default;
  // UserApi::login: a panel failure comes out as AuthApiException with its trace id.
  virtual QCoro::Task<void> signIn(std::string email, std::string password) = 0;
  virtual QCoro::Task<void> registerAccount(std::string email, std::string password, std::optional<std::string> code,
                                            std::optional<std::string> inviteCode) = 0;
  virtual QCoro::Task<void> sendVerifyCode(std::string email) = 0;
  virtual QCoro::Task<void> forgotPassword(std::string email, std::optional<std::string> code,
                                           std::optional<std::string> newPassword) = 0;
};

// What automatic re-login keeps of a password sign-in.
struct PasswordSignIn {
  std::string airportId;
  std::string email;
  std::function<bool()> stillCurrent;  // true while the sign-in's login generation holds
  std::string owner;
  std::string password;
  std::string sessionToken;
};

struct AccountAuthParts {
  ClientAuthLifecycle& lifecycle;
  ApiConfig& api;
  SessionDataCache& cache;
  // The airport of the sign-in (the built-in default when none is set).
  std::function<std::string()> airportId;
  // A panel action (ActionClient::query): pre-auth or in the signed-in session, as its catalogue entry says.
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json parameters)> query;
  // Hands a successful sign-in to automatic re-login. Nothing by default.
  std::function<void(PasswordSignIn)> rememberCredentials = {};
  // After a registration: a new session for automatic re-login, without saved credentials.
  // Nothing by default.
  std::function<QCoro::Task<void>()> startFreshRelogin = {};
};

class AccountAuthActions : public AuthFormActions {
 public:
  explicit AccountAuthActions(AccountAuthParts parts) : parts_(std::move(parts)) {}

  QCoro::Task<void> signIn(std::string email, std::string password) override;
  QCoro::Task<void> registerAccount(std::string email, std::string password, std::optional<std::string> code,
                                    std::optional<std::string> inviteCode) override;
  QCoro::Task<void> sendVerifyCode(std::string email) override;
  QCoro::Task<void> forgotPassword(std::string email, std::optional<std::string> code,
                                   std::optional<std::string> newPassword) override;

  // AuthApi::login and AuthApi::register: the account object.
  QCoro::Task<nlohmann::ordered_json> login(std::string email, std::string password);
  // AuthApi::loginWithQrToken: a sign-in with a one-time token of `airportId`, the running airport;
  // a token brings no password, so automatic re-login starts afresh without saved credentials.
  QCoro::Task<nlohmann::ordered_json> loginWithQrToken(std::string token, std::string airportId);
  // AuthApi::confirmDesktopLogin: lets the desktop QR session `sid` of the running airport sign
  // in to this account (a durable mutation of the signed-in session).
  QCoro::Task<void> confirmDesktopLogin(std::string sid, std::string airportId);
  QCoro::Task<nlohmann::ordered_json> registerUser(std::string email, std::string password,
                                                   std::optional<std::string> code,
                                                   std::optional<std::string> inviteCode);

 private:
  struct Session {
    nlohmann::ordered_json account;
    std::string owner;
    std::string token;
    std::int64_t generation = 0;
  };
  // Steps shared by sign-in and registration: request, commit, capabilities, user information.
  QCoro::Task<Session> establish(std::string action, nlohmann::ordered_json parameters);
  // A session without a password to keep (registration, token sign-in): automatic re-login starts
  // afresh after it. The account object.
  QCoro::Task<nlohmann::ordered_json> establishWithoutPassword(std::string action, nlohmann::ordered_json parameters);
  // Trims both; ArgumentError `required` or "airportId is required" for an empty one, StateError
  // when the airport is not the running one.
  void checkQuickLoginArguments(std::string& value, const char* required, std::string& airportId) const;

  AccountAuthParts parts_;
};

}  // namespace kq
