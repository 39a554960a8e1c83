#pragma once
// The commit of an identity operation's result into the scope's client identity key bundle: the
// account owner, the session token (none after a sign-out), the operation that produced them with
// its answer, and the refresh credential (dropped at sign-out). It runs on the session data's
// serial chain under the caller's login generation, so a sign-in or sign-out that overtakes it
// rolls the bundle back; the key manager's cache is emptied afterwards.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class KeyManager;

// What the operation knew when it began, and what it brought back; each is checked or written only
// when given.
struct IdentityCommit {
  std::optional<std::string> owner;
  std::optional<std::string> refreshCredential;
  std::optional<std::string> airportId;
  std::optional<std::string> deviceId;
  std::optional<std::int64_t> airportGeneration;
  std::optional<std::string> keyId;
  std::optional<std::string> completedOperation;
  std::optional<nlohmann::ordered_json> completedData;
};

class IdentityAuthOperations {
 public:
  // Without a token and without a session bundle nothing happens. UserDataSupersededException
  // when the login generation, or a given airport id, device id or airport generation, is not the
  // scope's; StateError "key operation must settle before authentication" (a token while a key
  // operation is journaled), "scoped key bundle unavailable for authentication", "authentication
  // response key was superseded", "authenticated identity missing", "client identity scope changed".
  static QCoro::Task<void> execute(KeyManager& keys, bool isSignOut, std::int64_t generation,
                                   std::optional<std::string> sessionToken, IdentityCommit commit = {});
};

}  // namespace kq
