/*
 * Turns a caught exception into one localized sentence in three steps. The exception's type is
 * tried first, then phrases in its text, and the resulting kind is mapped to a string. The two
 * public functions share these steps and differ in how they treat an expired session: the order
 * history names it, the general variant drops it and goes on to the phrases.
 */
#include "client/shop/load_failure_text.h"

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

// `none` means undecided: it sends the callers on to the phrase rules, and at the end selects the
// fallback.
enum class Kind { none, timeout, network, failed, sessionExpired };

bool expiredCode(int code) { return code == 2002 || code == 3003; }

// Rethrows so that the catch clauses can sort by type. `error` must not be null, as
// std::rethrow_exception requires.
Kind typedKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutException&) {
    return Kind::timeout;
  } catch (const SocketException&) {
    return Kind::network;
  } catch (const RhttpNetworkException&) {
    return Kind::network;
  } catch (const FormatException&) {
    return Kind::failed;
  } catch (const EncryptedHttpException& e) {
    if (expiredCode(e.code())) return Kind::sessionExpired;
    // Only a status from 500 to 599 settles the matter. A 400, or an error without a status,
    // leaves the switch of types as `none` and is judged by its words.
    if (e.httpStatus() && *e.httpStatus() >= 500 && *e.httpStatus() < 600) return Kind::failed;
  } catch (const AuthApiException& e) {
    if (expiredCode(e.code())) return Kind::sessionExpired;
    if (e.httpStatus() && *e.httpStatus() >= 500 && *e.httpStatus() < 600) return Kind::failed;
  } catch (...) {
  }
  return Kind::none;
}

// Expects lower-cased text, since the phrases are in lower case. Order matters: "dns timeout"
// holds phrases of two groups and counts as a timeout. "http 5" is a prefix match, taking "http
// 502" but not "http 404".
Kind phraseKind(const std::string& lower) {
  if (containsAny(lower, {"timed out", "timeout"})) return Kind::timeout;
  if (containsAny(lower, {"failed host lookup", "socketexception", "connection reset", "connection refused", "dns"}))
    return Kind::network;
  if (containsAny(lower, {"formatexception", "unexpected character", "http 5"})) return Kind::failed;
  return Kind::none;
}

std::string textOf(Kind kind, const AppLocalizations& t, const std::string& fallback) {
  switch (kind) {
    case Kind::timeout: return std::string(t.requestTimedOut());
    case Kind::network: return std::string(t.networkError());
    case Kind::failed: return std::string(t.requestFailed());
    case Kind::sessionExpired: return std::string(t.sessionExpiredRelogin());
    case Kind::none: break;
  }
  // An undecided failure with no fallback reads as a timeout.
  return fallback.empty() ? std::string(t.requestTimedOut()) : fallback;
}

}  // namespace

std::string describeLoadFailure(std::exception_ptr error, const AppLocalizations& texts, std::string fallback) {
  Kind kind = typedKind(error);
  // Code 2002 thus ends as the phrase result or the fallback.
  if (kind == Kind::sessionExpired) kind = Kind::none;  // only the order history names it
  if (kind == Kind::none) kind = phraseKind(toLowerAscii(errorText(error)));
  return textOf(kind, texts, fallback);
}

std::string describeOrderLoadFailure(std::exception_ptr error, const AppLocalizations& texts) {
  Kind kind = typedKind(error);
  if (kind == Kind::none) {
    const std::string raw = errorText(error);
    const std::string lower = toLowerAscii(raw);
    // Looked for before the timeout phrases, so "timed out 2002" is an expired session. The digits
    // match anywhere in the text, which is why this runs only when the type decided nothing.
    if (containsAny(lower, {"2002", "3003"}) || containsAny(raw, {"请重新登录", "尚未同步", "登录已过期"}))
      kind = Kind::sessionExpired;
    else
      kind = phraseKind(lower);
  }
  return textOf(kind, texts, {});
}

}  // namespace kq
