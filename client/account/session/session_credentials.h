#pragma once
// The credential update that sign-in, session-check and sign-out code runs after its request.
// In the V3 modes the identity operation has already committed a new session into the client
// identity key bundle, so only a clear (or a credential without a session) is committed here. In
// the legacy transport the refresh credential and the V2 session token change together on the
// session data's serial chain, and a failed write puts both back.
#include <cstdint>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class ApiConfig;

// The secure entry of the refresh credential that the legacy transport keeps beside its token.
inline constexpr const char* kRefreshCredentialEntry = "security_refresh_credential";

// AuthApi::storeCredentials. `clear` drops the refresh credential (and, in the legacy transport,
// the session token); UserDataSupersededException when the login generation moved.
QCoro::Task<void> applySessionCredentials(ApiConfig& api, std::int64_t generation,
                                          std::optional<std::string> refreshCredential,
                                          std::optional<std::string> sessionToken, bool clear,
                                          std::optional<std::string> owner);

// Legacy: the in-memory V2 session token and the secure "auth_v2_session_token" (none or empty
// removes it and the plain "v2_session_token" of older versions). V3: sets the token on the key
// bundle for the current owner under the current login generation; none clears the token and the
// refresh credential. StateError "invalid client transport mode" without a mode.
QCoro::Task<void> saveV2SessionToken(ApiConfig& api, std::optional<std::string> token);

}  // namespace kq
