#pragma once
// The production sources of what the panel API reads of the account, for as long as no account
// subsystem provides them: nobody is signed in, the login generation never moves, the mutation
// scope is the airport service's with the stored "device_id", and a failed call is not retried
// behind a re-login. Each answers honestly; none pretends a session exists.
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_session.h"

namespace kq {

class AirportService;
class KeyManager;
class SecureStorage;

class SignedOutPanelSession : public PanelSession {
 public:
  SignedOutPanelSession(AirportService& airport, SecureStorage& store, KeyManager& keys)
      : airport_(airport), store_(store), keys_(keys) {}

  std::int64_t loginGeneration() const override { return 0; }
  QCoro::Task<std::optional<std::string>> getSessionToken() override;
  QCoro::Task<ClientMutationScope> identityScopeSnapshot() override;
  ClientMutationScope preAuthScopeSnapshot() const override;
  QCoro::Task<ClientAuthority> requestSessionCredentials(ClientMutationRoute route) override;
  // Known once the device manager holds it; nothing holds it yet.
  std::optional<std::string> cachedDeviceId() const override { return std::nullopt; }

 private:
  AirportService& airport_;
  SecureStorage& store_;
  KeyManager& keys_;
};

class SingleAttemptRecovery : public SessionRecovery {
 public:
  QCoro::Task<nlohmann::ordered_json> runWithRecovery(std::string action, Attempt attempt, Guard guard) override;
};

// The account subsystem's session and re-login, installed before the panel's services are first
// used; without them (compositions without an account) the panel sees nobody signed in.
void installPanelAccount(PanelSession& session, SessionRecovery& recovery);

// The sender's fences over the airport service and the session.
class AirportQueryScope : public PanelQueryScope {
 public:
  AirportQueryScope(AirportService& airport, PanelSession& session) : airport_(airport), session_(session) {}
  std::string currentAirportId() const override;
  std::int64_t loginGeneration() const override { return session_.loginGeneration(); }
  std::optional<std::string> trustedApiOrigin() const override;

 private:
  AirportService& airport_;
  PanelSession& session_;
};

}  // namespace kq
