// Payment method icons over a loopback TLS server and the platform's HTTP client: only an http(s)
// address is asked for, and an icon over 256 KiB (declared or streamed), a failed answer or an
// empty one gives nothing.
#include "client/shop/payment_method_icon.h"

#include <gtest/gtest.h>

#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Each test gets a fresh TLS server whose routes stand for one outcome each, and a client set up
// with the root that issued the server's certificate.
class PaymentMethodIconFetch : public ::testing::Test {
 protected:
  PaymentMethodIconFetch() {
    server.on("GET", "/icon", [](const test::HttpRequest&) { return test::HttpResponse::text(200, "PNG-BYTES"); });
    server.on("GET", "/missing", [](const test::HttpRequest&) { return test::HttpResponse::text(404, "no"); });
    server.on("GET", "/empty", [](const test::HttpRequest&) { return test::HttpResponse::text(200, ""); });
    // Exactly at the limit, and chunked so that no length is announced: this body must still be
    // accepted whole.
    server.on("GET", "/limit", [](const test::HttpRequest&) {
      return test::HttpResponse{.status = 200, .body = std::string(kMaxPaymentIconBytes, 'p'), .chunked = true};
    });
    // One byte over the limit is enough for refusal.
    server.on("GET", "/declared-over", [](const test::HttpRequest&) {
      return test::HttpResponse::text(200, std::string(kMaxPaymentIconBytes + 1, 'p'));
    });
    // The same excess byte without an announced length, so it can only be noticed while the body
    // is being read.
    server.on("GET", "/streamed-over", [](const test::HttpRequest&) {
      return test::HttpResponse{.status = 200, .body = std::string(kMaxPaymentIconBytes + 1, 'p'), .chunked = true};
    });
  }

  std::optional<std::string> fetch(const std::string& url) {
    return test::waitFor(fetchPaymentMethodIcon(QtPlatformHttpClient::factory(defaults), url, clock));
  }

  // The order of these members matters, as they are built top to bottom: the server and the roots
  // both draw on the CA, and the defaults on the roots.
  test::TestCa ca;
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  SecureSocketContextProvider roots{ca.certificate().certPem};
  PlatformHttpClientDefaults defaults{roots};
  test::FakeClock clock;
};

TEST_F(PaymentMethodIconFetch, GivesOnlyAWholeIconWithinItsLimit) {
  const struct {
    const char* path;
    // The expected body length, or none when nothing may be returned; 9 is the length of
    // "PNG-BYTES".
    std::optional<std::size_t> size;
  } cases[] = {
      {"/icon", 9},           {"/limit", kMaxPaymentIconBytes}, {"/missing", std::nullopt},
      {"/empty", std::nullopt}, {"/declared-over", std::nullopt}, {"/streamed-over", std::nullopt},
  };
  for (const auto& row : cases) {
    const std::optional<std::string> bytes = fetch(server.url(row.path));
    // Comparing sizes keeps a failure message from printing a body of 256 KiB.
    EXPECT_EQ(bytes ? std::optional(bytes->size()) : std::nullopt, row.size) << row.path;
  }
}

TEST_F(PaymentMethodIconFetch, AddressesOtherThanHttpAreNeverAskedFor) {
  const std::string https = server.url("/icon");
  // Keeps "://", the host, the port and the path, so the ftp and file variants still point at the
  // live server and a wrongly sent request would be recorded.
  const std::string rest = https.substr(https.find("://"));
  for (const std::string& url : {"ftp" + rest, "file" + rest, std::string("file:///etc/passwd"),
                                 std::string("javascript:alert(1)"), std::string("/icon"), std::string("https:///icon"),
                                 std::string("")}) {
    EXPECT_FALSE(isFetchablePaymentIcon(url)) << url;
    EXPECT_EQ(fetch(url), std::nullopt) << url;
  }
  // Checked after the loop, so it covers all the refused addresses together.
  EXPECT_TRUE(server.requests().empty());
  // The scheme is matched without regard to case.
  EXPECT_TRUE(isFetchablePaymentIcon("HTTP://pay.example.test/icon.png"));
}

}  // namespace
}  // namespace kq
