#pragma once
// Quick-login links of the "kindelvar" scheme: "confirm-desktop" (a desktop's QR text, confirmed
// from a signed-in client) and "login" (a one-time sign-in link). Recognising, parsing, the
// account errors of the flow and the sanitising of link texts shown to the user. A link carries
// a token or a session id: its text never goes into a log line or an error text.
#include <exception>
#include <optional>
#include <string>

#include "client/foundation/enums/account_enums.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

struct QuickLoginLink {
  QuickLoginKind kind = QuickLoginKind::desktopConfirm;
  std::string airportId;  // may be empty for desktopConfirm
  std::string token;      // tokenLogin only
  std::string sid;        // desktopConfirm only
  std::string name;       // desktopConfirm, unverified
  std::string platform;   // desktopConfirm, unverified
};

// A failure of the quick-login flow; its message is what the user sees. Built from a panel error
// it keeps that error's code (and, through toQuickLoginError, its trace id).
class QuickLoginError : public AppException {
 public:
  explicit QuickLoginError(const std::string& message, int code = 0)
      : AppException("QuickLoginError(" + std::to_string(code) + "): " + message), message_(message), code_(code) {}
  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

inline constexpr char kInvalidLinkMessage[] = "无效的链接";

// The scheme "kindelvar" (any case) and the route "login" or "confirm-desktop" (the host, else the
// path without its slashes; any case).
bool isQuickLoginLink(const std::optional<std::string>& uri);
// QuickLoginError "无效的链接" for a text that is not a quick-login link or lacks what its kind
// needs. A parameter the kind reads that occurs more than once (in any letter case) is refused
// too: the dialog and the request must not read different copies.
QuickLoginLink parseQuickLoginLink(const std::string& text);

// Controls, bidirectional marks and overrides, isolates, zero-width and invisible operators become
// blanks; blank runs become one space; trimmed; at most 64 grapheme clusters.
std::string sanitizeLinkText(const std::string& text);
// The unverified device line of a desktop-confirm link: sanitised platform and name, the non-empty
// ones joined by " · "; empty when neither is left.
std::string linkDeviceInfo(const QuickLoginLink& link);

// The quick-login error of a failed panel request (EncryptedHttpException): 2001, 4001 and 4003
// get the flow's own texts, other codes the panel's message; the trace id goes along. Any other
// error comes back unchanged.
std::exception_ptr toQuickLoginError(std::exception_ptr error);

}  // namespace kq
