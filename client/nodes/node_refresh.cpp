/*
 * Sorts a failed load by its exception_ptr. dispatchError first asks isSessionRejection, which
 * also weeds out a null pointer, and only then looks at the code and the device removal;
 * engineFailureText is independent and goes by the classified error kind.
 */
#include "client/nodes/node_refresh.h"

#include "client/account/session/session_end_errors.h"
#include "client/connection/records/connect_failure_kinds.h"
#include "client/foundation/classify/client_error_code.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {
namespace {

// An exception_ptr can be inspected only by rethrowing it, and rethrowing a null one is undefined,
// so the caller must rule out null first.
bool isDeviceRemoval(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return isDeviceRemovedError(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool NodeRefresh::isSessionRejection(const std::exception_ptr& error) { return error && isSessionEndedError(error); }

void NodeRefresh::dispatchError(const std::function<void()>& onSessionRejected, const std::function<void()>& onLogout,
                                const std::exception_ptr& error) {
  if (!isSessionRejection(error)) return;
  // Binds to one of the two callbacks without copying it; an empty one is skipped below, since
  // calling it would throw.
  const auto& handOver = panelErrorCode(error) == 2002 && !isDeviceRemoval(error) ? onSessionRejected : onLogout;
  if (handOver) handOver();
}

std::optional<std::string> NodeRefresh::engineFailureText(const std::exception_ptr& error,
                                                          const AppLocalizations& texts) {
  const ClientErrorCode code = classifyClientError(error);
  if (code.kind != ConnectionFailureKind::coreSignatureUnverifiable && code.kind != ConnectionFailureKind::coreUnavailable)
    return std::nullopt;
  return connectionFailureKindMessage(texts, code);
}

}  // namespace kq
