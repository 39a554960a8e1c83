/*
 * Carries out quick-login links from their raw text. Both operations parse it, refuse the wrong
 * kind and compare airport ids before they call loginWithQrToken or confirmDesktopLogin, so a
 * refused link reaches neither. The token path then runs the sign-in and the airport refresh
 * inside one token scope. An EncryptedHttpException is converted to QuickLoginError, while other
 * exceptions pass through unchanged.
 */
#include "client/account/quick_login_link_handler.h"

#include <exception>
#include <memory>

#include "client/account/qr_token_scope.h"
#include "client/account/quick_login_link.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kNoAirport[] = "当前机场未配置，无法确认桌面端登录";

}  // namespace

QuickLoginLinkHandler::QuickLoginLinkHandler(QuickLoginLinkHandlerParts parts) : parts_(std::move(parts)) {
  parts_.buildAirportId = trimmed(parts_.buildAirportId);
}

std::string QuickLoginLinkHandler::currentAirportId() const {
  return parts_.currentAirportId ? trimmed(parts_.currentAirportId()) : std::string();
}

QCoro::Task<std::string> QuickLoginLinkHandler::loginWithLink(std::string text) {
  const QuickLoginLink link = parseQuickLoginLink(text);
  if (link.kind != QuickLoginKind::tokenLogin) throw QuickLoginError(kInvalidLinkMessage);
  if (parts_.restrictToBuildAirport && !parts_.buildAirportId.empty() && link.airportId != parts_.buildAirportId)
    throw QuickLoginError("二维码不属于当前机场版本，请使用对应机场客户端");
  // An empty current id fails here too, as the parser guarantees a non-empty airport id for token
  // links.
  if (currentAirportId() != link.airportId) throw QuickLoginError("当前客户端不支持跨机场登录，请使用对应机场客户端");

  // The body reaches the parts through a raw pointer into this handler, so the handler must
  // outlive the sign-in; token and airport id are copied into the closure.
  auto* parts = &parts_;
  const std::string token = link.token, airportId = link.airportId;
  std::function<QCoro::Task<std::string>(std::shared_ptr<RequestScope>)> body =
      [parts, token, airportId](std::shared_ptr<RequestScope>) -> QCoro::Task<std::string> {
    QCoro::Task<Json> signingIn = parts->loginWithQrToken(token, airportId);
    const Json user = co_await std::move(signingIn);
    // The refresh still runs inside the token scope, and its failure is dropped because the
    // sign-in has already succeeded by then.
    if (parts->refreshAirport) {
      try {
        QCoro::Task<void> refreshing = parts->refreshAirport();
        co_await std::move(refreshing);
      } catch (...) {
      }
    }
    // A reply that is no object, or one like {"email":null}, gives an empty string instead of an
    // error.
    const auto email = user.is_object() ? user.find("email") : user.end();
    co_return email != user.end() && email->is_string() ? email->get<std::string>() : std::string();
  };
  std::exception_ptr failure;
  try {
    QCoro::Task<std::string> running = runWithQrTokenScope<std::string>(token, std::move(body));
    std::string email = co_await std::move(running);
    co_return email;
  } catch (const EncryptedHttpException&) {
    failure = toQuickLoginError(std::current_exception());
  }
  std::rethrow_exception(failure);
}

QCoro::Task<void> QuickLoginLinkHandler::confirmDesktop(std::string text, std::string airportAtStart) {
  const QuickLoginLink link = parseQuickLoginLink(text);
  if (link.kind != QuickLoginKind::desktopConfirm) throw QuickLoginError(kInvalidLinkMessage);
  const std::string current = currentAirportId();
  if (current.empty()) throw QuickLoginError(kNoAirport);
  const std::string atStart = trimmed(airportAtStart);
  // A dialog opened under airport "a" is refused once "b" is current, even if the link itself
  // names "b".
  if (atStart.empty() || atStart != current) throw QuickLoginError("确认期间机场已切换，请重新扫描二维码");
  if (!link.airportId.empty() && link.airportId != current) throw QuickLoginError("当前登录机场与二维码不匹配");
  std::exception_ptr failure;
  try {
    QCoro::Task<void> confirming = parts_.confirmDesktopLogin(link.sid, current);
    co_await std::move(confirming);
    co_return;
  } catch (const EncryptedHttpException&) {
    failure = toQuickLoginError(std::current_exception());
  }
  std::rethrow_exception(failure);
}

}  // namespace kq
