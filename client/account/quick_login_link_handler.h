#pragma once
// What a quick-login link does once the user agreed: a token sign-in on a signed-out client, or
// the confirmation of a desktop's QR sign-in on a signed-in one, each after the airport checks of
// the link. Failures are QuickLoginError with the text the user sees. UI thread only.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

struct QuickLoginLinkHandlerParts {
  // AuthApi::loginWithQrToken (token, airport id): the account's user information object.
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string token, std::string airportId)> loginWithQrToken;
  // AuthApi::confirmDesktopLogin (sid, airport id).
  std::function<QCoro::Task<void>(std::string sid, std::string airportId)> confirmDesktopLogin;
  // The running airport id (the built-in default when none is set).
  std::function<std::string()> currentAirportId;
  // The build's own airport; token links of another airport are refused while restricted.
  std::string buildAirportId;
  bool restrictToBuildAirport = true;
  // AirportService::refresh after a token sign-in; its failures are ignored. Nothing by default.
  std::function<QCoro::Task<void>()> refreshAirport = {};
};

class QuickLoginLinkHandler {
 public:
  explicit QuickLoginLinkHandler(QuickLoginLinkHandlerParts parts);

  // Signs in with a token link; the account's e-mail ("" when it has none).
  QCoro::Task<std::string> loginWithLink(std::string text);
  // Confirms a desktop-confirm link for the airport that was current when its dialog opened.
  QCoro::Task<void> confirmDesktop(std::string text, std::string airportAtStart);
  std::string currentAirportId() const;

 private:
  QuickLoginLinkHandlerParts parts_;
};

}  // namespace kq
