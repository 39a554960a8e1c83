/*
 * Runs QtPlatformHttpClient against a local TLS server whose certificate comes from a test CA, so
 * every request also passes through the defaults' extra roots. The fixture registers the server's
 * answers, and fetch() drives a client through its required order: send() first, then readBody()
 * until it returns none. The tests cover redirects, the refusal of a second or late request, and
 * the splitting of repeated cookie headers.
 */
#include "client/net/platform_http_client.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Holds the client by reference across its suspensions, so the client must outlive the task; the
// tests wait for the result while the client is in scope.
QCoro::Task<std::pair<PlatformHttpResponse, std::string>> fetch(PlatformHttpClient& client, PlatformHttpRequest request) {
  PlatformHttpResponse response = co_await client.send(std::move(request));
  std::string body;
  while (auto piece = co_await client.readBody()) body += *piece;
  co_return std::pair{std::move(response), std::move(body)};
}

class PlatformHttpClientTest : public ::testing::Test {
 protected:
  PlatformHttpClientTest() {
    // The target is built when a request arrives, not here, so it uses the running server's own
    // address.
    server.on("GET", "/from", [this](const test::HttpRequest&) {
      return test::HttpResponse{.status = 302, .headers = {{"Location", server.url("/to")}}};
    });
    server.on("GET", "/to", [](const test::HttpRequest&) { return test::HttpResponse::text(200, "arrived"); });
    server.on("GET", "/cookies", [](const test::HttpRequest&) {
      return test::HttpResponse{.status = 200,
                                .headers = {{"Set-Cookie", "a=1; Path=/"}, {"Date", "Sat, 19 Dec 2026 10:00:00 GMT"},
                                            {"Set-Cookie", "b=2"}}};
    });
    server.on("POST", "/echo", [](const test::HttpRequest& r) { return test::HttpResponse::text(201, r.body); });
  }
  // Declaration order matters: the CA issues the server's certificate and supplies the roots, and
  // the defaults keep a reference to those roots. Destruction runs the other way round.
  test::TestCa ca;
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  SecureSocketContextProvider roots{ca.certificate().certPem};
  PlatformHttpClientDefaults defaults{roots};
};

TEST_F(PlatformHttpClientTest, ARedirectIsTheAnswerUnlessTheRequestFollowsIt) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    // A new client for each pass, because one client accepts a single request.
    QtPlatformHttpClient client(defaults);
    PlatformHttpRequest request;
    request.url = server.url("/from");
    request.followRedirects = follow;
    const auto [response, body] = test::waitFor(fetch(client, request));
    EXPECT_EQ(response.status, follow ? 200 : 302);
    EXPECT_EQ(body, follow ? "arrived" : "");
    EXPECT_EQ(response.url, server.url(follow ? "/to" : "/from"));
  }
}

TEST_F(PlatformHttpClientTest, SendsItsMethodAndBodyOnceAndRefusesWhenClosed) {
  QtPlatformHttpClient client(defaults);
  PlatformHttpRequest request;
  request.method = "POST";
  request.url = server.url("/echo");
  request.body = "payload";
  const auto [response, body] = test::waitFor(fetch(client, request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(body, "payload");
  // The first answer has been read to its end, yet the client still holds its reply, so another
  // request is refused.
  EXPECT_THROW(test::waitFor(client.send(request)), StateError);
  client.close();
  // The closed check comes before the one-request check, hence a different exception type from the
  // one above.
  EXPECT_THROW(test::waitFor(client.send(request)), HttpException);
}

// Qt hands repeated Set-Cookie lines over joined by line feeds; each comes back as a line of its own.
TEST_F(PlatformHttpClientTest, KeepsEverySetCookieLineInOrder) {
  QtPlatformHttpClient client(defaults);
  PlatformHttpRequest request;
  request.url = server.url("/cookies");
  const auto [response, body] = test::waitFor(fetch(client, request));
  std::vector<std::string> cookies;
  for (const auto& [name, value] : response.headers)
    if (name == "Set-Cookie") cookies.push_back(value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  // The comma inside the date shows that only Set-Cookie values are taken apart; other values
  // arrive whole.
  EXPECT_EQ(firstHeaderValue(response.headers, "date"), "Sat, 19 Dec 2026 10:00:00 GMT");
}

}  // namespace
}  // namespace kq
