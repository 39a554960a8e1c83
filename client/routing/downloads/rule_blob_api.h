#pragma once
// What a rule blob request reads: the session token, the login and configuration generations, the
// airport, the device and key ids, the build's transport mode, the hosts that may see the token and
// the TLS roots of the Qt clients. Tests build one over their own instances. UI thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

class AirportService;
class ApiConfig;
class Clock;
class KeyManager;
class PlatformHttpClientDefaults;
class SecureStorage;
class SessionDataCache;

struct RuleBlobApi {
  Clock& clock;                    // the 30 s budget, the head and idle waits
  ApiConfig& credentials;          // getSessionToken()
  SessionDataCache& sessionCache;  // the login generation
  AirportService& airports;        // airport id, configuration generation, trusted API origin
  SecureStorage& secureStore;      // "device_id"
  KeyManager& keys;                // the current client key id (loaded first when none is held)
  std::optional<ClientBootstrapTransportMode> mode;  // the build's bootstrap transport mode
  // The built-in API endpoint, the default base URLs, the active and every middleware node URL.
  std::function<std::vector<std::string>()> allowlistUrls;
  const PlatformHttpClientDefaults& http;  // TLS roots and user agent of the Qt clients

  // Over the process-wide instances.
  static RuleBlobApi& production();
};

}  // namespace kq
