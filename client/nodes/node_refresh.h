#pragma once
// How a failed node load is read: which failures end the signed-in session and which of the sign-in
// gate's two hand-overs takes them, and the texts shown when the connection engine itself could
// not be loaded.
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace kq {

class AppLocalizations;

struct NodeRefresh {
  // A panel answer that ended the session (isSessionEndedError with the answer's own code).
  static bool isSessionRejection(const std::exception_ptr& error);
  // A rejection with code 2002 that is not a device removal goes to `onSessionRejected` (the gate
  // re-verifies first); every other rejection to `onLogout`. Anything else calls neither.
  static void dispatchError(const std::function<void()>& onSessionRejected, const std::function<void()>& onLogout,
                            const std::exception_ptr& error);
  // The node list's message for a core that failed its signature check or could not start; none
  // for any other failure.
  static std::optional<std::string> engineFailureText(const std::exception_ptr& error, const AppLocalizations& texts);
};

}  // namespace kq
