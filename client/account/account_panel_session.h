#pragma once
// What the panel API reads of the signed-in account: the session data cache's login generation,
// the session token of the credential store, and the authority of a request (the key bundle's
// session and owner, the current request key). Every call reads the process's services when it is
// made, so the panel's services can be built with this before the account's own exist.
#include "client/panel/panel_session.h"

namespace kq {

class AccountPanelSession : public PanelSession {
 public:
  std::int64_t loginGeneration() const override;
  QCoro::Task<std::optional<std::string>> getSessionToken() override;
  QCoro::Task<ClientMutationScope> identityScopeSnapshot() override;
  ClientMutationScope preAuthScopeSnapshot() const override;
  QCoro::Task<ClientAuthority> requestSessionCredentials(ClientMutationRoute route) override;
  std::optional<std::string> cachedDeviceId() const override;
};

// Automatic re-login around every panel call.
class AccountSessionRecovery : public SessionRecovery {
 public:
  QCoro::Task<nlohmann::ordered_json> runWithRecovery(std::string action, Attempt attempt, Guard guard) override;
};

}  // namespace kq
