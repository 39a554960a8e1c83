/*
 * Reads the shared user data object, parses it into a UserInfo and turns a panel failure into the
 * account side's exception type.
 */
#include "client/account/session/user_api.h"

#include <exception>
#include <utility>

#include "client/account/session/auth_api.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"

namespace kq {

QCoro::Task<UserInfo> PanelUserApi::getUserInfo() {
  try {
    QCoro::Task<nlohmann::ordered_json> load = reads_.loadUserInfoShared();
    const nlohmann::ordered_json user = co_await std::move(load);
    co_return parseUserInfo(user);
  } catch (const EncryptedHttpException& e) {
    std::exception_ptr converted = std::make_exception_ptr(AuthApiException::fromHttpError(e));
    // The converted error is a new exception object, so the trace id must be carried over from the
    // caught one.
    if (auto traceId = attachedTraceId(std::current_exception())) attachTraceIdToError(converted, std::move(*traceId));
    std::rethrow_exception(converted);
  }
}

}  // namespace kq
