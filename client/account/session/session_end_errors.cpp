/*
 * Sorts panel failures by rethrowing the stored exception and matching its type:
 * EncryptedHttpException and AuthApiException are read, while anything else gives false or no
 * code. The error's own marks outrank the code, so an answer with clock skew or a failed integrity
 * check does not count as a session end even with code 2002.
 */
#include "client/account/session/session_end_errors.h"

#include "client/foundation/errors/account_exceptions.h"

namespace kq {

bool isSessionEndedError(const std::exception_ptr& error, std::optional<int> code) {
  if (!error) return false;
  const auto ending = [](int c) { return c == 2002 || c == 3002 || c == 3003; };
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    if (e.clockSkew() || e.integrityFailure()) return false;
    const int c = code.value_or(e.code());
    // The reason is the error's own even when `code` replaces its number. 4209 with another reason
    // falls through to ending(), which does not list it.
    if (c == 4209 && e.reason() == "account_source_changed") return e.isBusinessError();
    return ending(c) && e.isBusinessError();
  } catch (const AuthApiException& e) {
    if (e.untrustedResponse()) return false;
    return ending(code.value_or(e.code())) && e.businessResponse();
  } catch (...) {
  }
  return false;
}

bool isTrustedBusinessAnswer(const EncryptedHttpException& e) {
  return e.isBusinessError() && !e.clockSkew() && !e.integrityFailure();
}

bool isDeviceRemovedError(const EncryptedHttpException& error) {
  return error.code() == 2002 && isTrustedBusinessAnswer(error) && error.reason() == "device_removed";
}

std::optional<int> panelErrorCode(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return e.code();
  } catch (const AuthApiException& e) {
    return e.code();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kq
