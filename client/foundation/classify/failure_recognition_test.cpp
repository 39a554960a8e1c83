/*
 * Runs the recognisers over tables of made-up failures, where each row gives a name, an exception
 * and the expected answers. Some rows build their text from the shared phrase constants, which
 * ties those constants to the lower-case literals in the recognisers: a change to one side alone
 * can make a row fail. The name is printed on a mismatch, since an exception pointer says nothing
 * by itself.
 */
#include "client/foundation/classify/failure_recognition.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/failure_phrases.h"
#include "client/foundation/errors/exceptions.h"

namespace kq {
namespace {

using std::make_exception_ptr;

// A runtime_error is none of the types the recognisers look for, so these rows test the text
// alone.
std::exception_ptr failureWith(std::string t) { return make_exception_ptr(std::runtime_error(std::move(t))); }
// The default message "s" matches no phrase, which leaves the answer to the type and the code.
std::exception_ptr socket(int code, std::string msg = "s") {
  return make_exception_ptr(SocketException(std::move(msg), OsError{code, "os"}));
}

// The rows for 70 and 700 guard the whole-number match of errno 7, and 10060 shows that being a
// socket failure is not enough. A null pointer must give false like any other failure that matches
// nothing.
TEST(FailureRecognition, Unreachable) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool unreachable;
  } cases[] = {
      {"fallback disabled", make_exception_ptr(ApiRealityFallbackDisabledException()), true},
      {"uncertain wins over its text", make_exception_ptr(ApiRealityRequestUncertain()), false},
      {"host lookup", failureWith(std::string(phrases::kFailedHostLookup) + ": 'api.example'"), true},
      {"no address", failureWith("No address associated with hostname"), true},
      {"errno 7", failureWith("OS Error: x, errno = 7"), true},
      {"errno=7", failureWith("errno=7"), true},
      {"errno 70 is not 7", failureWith("OS Error: x, errno = 70"), false},
      {"errno 700 is not 7", failureWith("errno=700"), false},
      {"refused linux", socket(111), true},
      {"refused macos", socket(61), true},
      {"refused windows", socket(10061), true},
      {"timed out windows", socket(10060), false},
      {"refused text", failureWith("Connection refused"), true},
      {"actively refused", failureWith("target machine actively refused it"), true},
      {"empty", failureWith(""), false},
      {"null", std::exception_ptr(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnreachableError(c.failure), c.unreachable) << c.name;
  EXPECT_TRUE(isHostLookupFailure(failureWith("FAILED HOST LOOKUP")));
  EXPECT_FALSE(isHostLookupFailure(failureWith("errno = 77")));
}

// Type and code are judged apart: code 10061 is a transient connect error by its type, yet not a
// transient socket error, as its code is not in that list. "Network is unreachable" as plain text
// is the reverse. "TLS handshake EOF" becomes a connect failure through the bounded word
// "handshake".
TEST(FailureRecognition, TransientConnectAndSocket) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool transientConnect, transientSocket, connectFailure;
  } cases[] = {
      {"rhttp", make_exception_ptr(RhttpNetworkException("t", "CONNECT", SocketException("x"), true)), true, false, true},
      {"socket 10051", socket(10051), true, true, true},
      {"socket 101 linux", socket(101), true, true, true},
      {"socket 113 linux", socket(113), true, true, true},
      {"socket 10061", socket(10061), true, false, true},
      {"tls", make_exception_ptr(HandshakeException("h")), true, false, true},
      {"timeout", make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), true, false, true},
      {"reset by peer", failureWith("Connection reset by peer"), true, false, true},
      {"timed out", failureWith("Operation timed out"), true, false, true},
      {"timed  out spaces", failureWith("operation timed \t out"), true, false, true},
      {"timeouts is not a word", failureWith("too many timeouts"), false, false, false},
      {"eof", failureWith("TLS handshake EOF"), true, false, true},
      {"core marker", failureWith(std::string(phrases::kCoreConnectErrorMarker) + ", refused)"), true, false, true},
      {"unreachable text", failureWith("Network is unreachable"), false, true, false},
      {"not permitted", failureWith("Operation not permitted"), false, true, false},
      {"certificate word", failureWith("CERTIFICATE_VERIFY_FAILED: x"), false, false, true},
      {"plain", failureWith("something else"), false, false, false},
      {"non utf8", failureWith("\xFF\xFE timeout\xC0"), true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTransientConnectError(c.failure), c.transientConnect) << c.name;
    EXPECT_EQ(isTransientSocketError(c.failure), c.transientSocket) << c.name;
    EXPECT_EQ(isConnectFailure(c.failure), c.connectFailure) << c.name;
  }
}

// Here "too many timeouts" gives "timeout", because plain substrings count, though the bounded
// match in the table above rejects it. A SocketException with the text "x" matches none of the
// phrases and is caught by its type at the end, as "transport".
TEST(FailureRecognition, TransportFailureClass) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool lookup;
    std::string cls;
  } cases[] = {
      {"lookup flag", failureWith("anything"), true, "dns"},
      {"timeout type", make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), false, "timeout"},
      {"tls type", make_exception_ptr(TlsException("x")), false, "tls"},
      {"reset", failureWith("Connection reset by peer"), false, "reset"},
      {"refused", failureWith("connection refused"), false, "refused"},
      {"handshake text", failureWith("handshake failed"), false, "tls"},
      {"timeouts substring", failureWith("too many timeouts"), false, "timeout"},
      {"socket", make_exception_ptr(SocketException("x")), false, "transport"},
      {"other", failureWith("boom"), false, "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(transportFailureClass(c.failure, c.lookup), c.cls) << c.name;
}

TEST(FailureRecognition, WholeNumberErrnoAndBoundedWords) {
  EXPECT_TRUE(mentionsErrno("errno = 7)", 7));
  EXPECT_FALSE(mentionsErrno("errno = 70, errno = 700", 7));
  // The search must carry on past the 70 to find the 7.
  EXPECT_TRUE(mentionsErrno("errno = 70, errno = 7", 7));
  EXPECT_TRUE(containsBoundedWord("a timeout.", {"timeout"}));
  EXPECT_FALSE(containsBoundedWord("atimeout", {"timeout"}));
  // An underscore is a word character, so the word does not end before it.
  EXPECT_FALSE(containsBoundedWord("timeout_x", {"timeout"}));
}

}  // namespace
}  // namespace kq
