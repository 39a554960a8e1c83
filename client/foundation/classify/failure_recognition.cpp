/*
 * Sorts failures into the answers that retry decisions rest on, by exception type, OS error code
 * and lower-cased text. The recognisers wrap the exception in a FailureRef and run inside guarded,
 * or a try block of their own, so nothing is thrown to the caller and a failure that cannot be
 * examined counts as not recognised. The questions overlap, so one failure may get a yes from
 * several of them; transportFailureClass instead picks a single label, by the order of its tests.
 */
#include "client/foundation/classify/failure_recognition.h"

#include <initializer_list>

#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/failure_ref.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the match of `word` at `at` (a blank in the word matching 1+ white space), or 0.
std::size_t matchAt(std::string_view text, std::size_t at, std::string_view word) {
  std::size_t i = at;
  for (char w : word) {
    if (w == ' ') {
      if (i >= text.size() || !isBlank(text[i])) return 0;
      while (i < text.size() && isBlank(text[i])) ++i;
    } else {
      if (i >= text.size() || text[i] != w) return 0;
      ++i;
    }
  }
  // This is the length in the text, which can exceed that of the word: "timed out" written with
  // three blanks matches with 11 characters, not 9.
  return i - at;
}

std::optional<int> osCode(const FailureRef& f) {
  if (auto* s = f.as<SocketException>(); s && s->osError()) return s->osError()->code;
  return std::nullopt;
}

bool hostLookupText(std::string_view lower) {
  return containsAny(lower, {"failed host lookup", "no address associated with hostname"}) || mentionsErrno(lower, 7);
}

template <typename F>
bool guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

}  // namespace

bool mentionsErrno(std::string_view lower, int number) {
  const std::string digits = std::to_string(number);
  for (std::string_view prefix : {std::string_view("errno = "), std::string_view("errno=")}) {
    // The search goes on after a miss: in "errno = 70, errno = 7" the first hit has a digit after
    // the 7, and the second one matches.
    for (std::size_t at = lower.find(prefix); at != std::string_view::npos; at = lower.find(prefix, at + 1)) {
      std::size_t n = at + prefix.size();
      if (lower.substr(n, digits.size()) != digits) continue;
      std::size_t end = n + digits.size();
      if (end == lower.size() || !(lower[end] >= '0' && lower[end] <= '9')) return true;
    }
  }
  return false;
}

bool containsBoundedWord(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (std::size_t at = 0; at < lower.size(); ++at) {
    // A start inside a longer word is no match, which rules out "atimeout"; the test on end does
    // the same for "timeout_x".
    if (at > 0 && isWordChar(lower[at - 1])) continue;
    for (std::string_view w : words) {
      std::size_t len = matchAt(lower, at, w);
      if (len == 0) continue;
      std::size_t end = at + len;
      if (end == lower.size() || !isWordChar(lower[end])) return true;
    }
  }
  return false;
}

bool isUnreachableError(const std::exception_ptr& failure) noexcept {
  return guarded([&] {
    FailureRef f(failure);
    if (f.as<ApiRealityFallbackDisabledException>()) return true;
    // Decided before the text tests, so that a message mentioning a refused connection cannot turn
    // this type into a yes.
    if (f.as<ApiRealityRequestUncertain>()) return false;
    if (hostLookupText(f.lower())) return true;
    // Connection refused on macOS, Linux and Windows; a code that is not listed still leaves the
    // text to decide.
    if (auto code = osCode(f); code && (*code == 61 || *code == 111 || *code == 10061)) return true;
    return containsAny(f.lower(), {"connection refused", "actively refused"});
  });
}

bool isTransientConnectError(const std::exception_ptr& failure) noexcept {
  return guarded([&] {
    FailureRef f(failure);
    if (f.as<RhttpNetworkException>() || f.as<SocketException>() || f.as<TlsException>() || f.as<TimeoutException>())
      return true;
    if (containsAny(f.lower(), {"tls handshake eof", "unexpectedeof", "unexpected eof",
                                "connection terminated during handshake", "hyper_util::client::legacy::error(connect"}))
      return true;
    // These match as bounded words, so "too many timeouts" is no hit, while the phrases above
    // match anywhere in the text.
    return containsBoundedWord(f.lower(), {"timed out", "timeout", "connection reset", "connectionreset", "peer closed"});
  });
}

bool isTransientSocketError(const std::exception_ptr& failure) noexcept {
  return guarded([&] {
    FailureRef f(failure);
    if (auto code = osCode(f)) {
      switch (*code) {
        // Each row gives address not available, network down, network unreachable and host
        // unreachable, in that order. The running platform is not checked.
        case 49: case 50: case 51: case 65:              // macOS
        case 99: case 100: case 101: case 113:           // Linux
        case 10049: case 10050: case 10051: case 10065:  // Windows
          return true;
        default: break;
      }
    }
    return containsAny(f.lower(), {"operation not permitted", "network is unreachable", "can't assign requested address",
                                   "cannot assign requested address", "host is unreachable", "network is down"});
  });
}

bool isConnectFailure(const std::exception_ptr& failure) noexcept {
  return guarded([&] {
    FailureRef f(failure);
    if (f.as<TimeoutException>() || f.as<RhttpNetworkException>() || f.as<SocketException>() || f.as<TlsException>())
      return true;
    // This list differs from the one in isTransientConnectError: "certificate_verify_failed" and a
    // bare "handshake" count only here, "peer closed" and "unexpected eof" only there.
    if (containsBoundedWord(f.lower(), {"tlsexception", "handshakeexception", "timeoutexception", "socketexception",
                                        "handshake", "certificate_verify_failed", "timed out", "timeout",
                                        "connection reset", "connectionreset", "failed host lookup"}))
      return true;
    return f.lower().find("hyper_util::client::legacy::error(connect") != std::string::npos;
  });
}

bool isHostLookupFailure(const std::exception_ptr& failure) noexcept {
  return guarded([&] { return hostLookupText(FailureRef(failure).lower()); });
}

std::string transportFailureClass(const std::exception_ptr& failure, bool hostLookupFailed) noexcept {
  try {
    // The label "dns" comes from the caller's flag alone, even when the text names a failed
    // lookup.
    if (hostLookupFailed) return "dns";
    const std::string type = ErrorCategory::of(failure).type();
    if (type == "timeout") return "timeout";
    if (type == "tls") return "tls";
    FailureRef f(failure);
    const std::string& lower = f.lower();
    // From here on the first match wins, so a text with both "connection reset" and "handshake"
    // gives "reset". These are plain substrings: "too many timeouts" gives "timeout", although
    // isConnectFailure says no to it.
    if (containsAny(lower, {"connection reset", "connectionreset", "reset by peer"})) return "reset";
    if (containsAny(lower, {"connection refused"})) return "refused";
    if (containsAny(lower, {"certificate_verify_failed", "handshake"})) return "tls";
    if (containsAny(lower, {"timed out", "timeout"})) return "timeout";
    if (isConnectFailure(failure)) return "transport";
    return "error";
  } catch (...) {
    return "error";
  }
}

}  // namespace kq
