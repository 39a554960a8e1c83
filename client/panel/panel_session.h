#pragma once
// What the panel API reads of the account and the re-login around a call. The account subsystem
// provides both; until it does, the production source knows no session (panel_session_sources.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

// The scope a client mutation is prepared in.
struct ClientMutationScope {
  std::string airportId;  // the runtime airport id, or the built-in default when empty
  std::string deviceId;   // the stored "device_id", or empty
  std::int64_t configGeneration = 0;
  bool trustedOriginKnown = false;
  bool operator==(const ClientMutationScope&) const = default;
};

// The authority a client mutation is sent with.
struct ClientAuthority {
  std::optional<std::string> sessionToken;
  std::string accountOwner;
  std::string keyId;
  Bytes key;
};

class PanelSession {
 public:
  virtual ~PanelSession() = default;
  // The login generation of the session data cache; it moves on every sign-in and sign-out.
  virtual std::int64_t loginGeneration() const = 0;
  virtual bool isCurrentGeneration(std::int64_t generation) const { return generation == loginGeneration(); }
  // The session token of the signed-in account, none while signed out.
  virtual QCoro::Task<std::optional<std::string>> getSessionToken() = 0;
  virtual QCoro::Task<ClientMutationScope> identityScopeSnapshot() = 0;
  // The current scope without the device id.
  virtual ClientMutationScope preAuthScopeSnapshot() const = 0;
  // No session token and an empty owner for a pre-auth route; with both the current request key.
  virtual QCoro::Task<ClientAuthority> requestSessionCredentials(ClientMutationRoute route) = 0;
  // The device id the device manager holds, none before it is known.
  virtual std::optional<std::string> cachedDeviceId() const = 0;
};

// Automatic re-login around one panel call: runs the attempt, and after a successful re-login
// the guard and the attempt once more.
class SessionRecovery {
 public:
  using Attempt = std::function<QCoro::Task<nlohmann::ordered_json>()>;
  using Guard = std::function<void()>;
  virtual ~SessionRecovery() = default;
  virtual QCoro::Task<nlohmann::ordered_json> runWithRecovery(std::string action, Attempt attempt, Guard guard) = 0;
};

}  // namespace kq
