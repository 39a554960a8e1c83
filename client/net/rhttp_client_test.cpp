/*
 * Runs the HTTP client and its TLS, pinning and redirect rules against loopback servers, and
 * checks both what the caller gets back and what the server saw on the wire. Two table tests call
 * the static rules directly. Most others build on a fixture whose API route declines every
 * request, so traffic takes the client's own HTTPS path. Time comes from a fake clock that the
 * tests advance by hand, so an expired budget needs no real waiting. Server-side counts of
 * connections and requests are the evidence for reuse, retry and refusal. The last test sends a
 * request through Qt's own network client instead.
 */
#include "client/net/rhttp_client.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryFile>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <nlohmann/json.hpp>

#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/loopback_http_server.h"
#include "tools/test_support/loopback_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

// Extra must consist of whole header lines, each ending in CR LF, because it sits directly before
// the blank line that closes the head. Left empty, the head is just the status line and
// Content-Length.
std::string okResponse(const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The zero Content-Length marks the empty body as complete, so a client need not wait for the
// connection to close before it follows the Location.
std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// The head is wrapped in CR LF on both sides so that its first and last lines can match too. The
// comparison covers the whole line and is case-sensitive.
bool hasLine(const ReceivedRequest& r, const std::string& line) { return ("\r\n" + r.head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos; }
// Pass the name in lower case, since only the head is lowered. The leading CR LF ties the match to
// the start of a line and keeps the request line from matching.
bool hasHeader(const ReceivedRequest& r, const std::string& name) {
  std::string head = r.head;
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\n" + name + ":") != std::string::npos;
}

// Member order matters: the client is built from references to the objects above it, so it has to
// be declared last, which also destroys it first. The pinning is set up for a host that no test
// here contacts, so a test that needs an active pin builds its own.
struct ClientFixture : testing::Test {
  test::FakeClock clock;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, "AIRPORT_00000000000A"};
  SecureSocketContextProvider tls{test::TestPki::get().caPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient client{clock, resolver, tls, pinning, reality};

  // Blocks until the task is finished and lets its exception through, which is what the
  // EXPECT_THROW and try blocks rely on.
  HttpResponseData get(const std::string& url, HttpHeaders h = {}) { return test::waitFor(client.get(url, std::move(h))); }
  // The body goes out as {"a":1}, the text the 307 case later expects to be echoed.
  HttpResponseData post(const std::string& url, HttpHeaders h = {}) {
    return test::waitFor(client.postJson(url, nlohmann::ordered_json{{"a", 1}}, std::move(h)));
  }
};

// A port is left out only when it is the default of the URL's own scheme: 443 disappears for https
// but stays for http. Host names come out in lower case, and an IPv6 address keeps its brackets.
TEST(RhttpClientRules, HostHeaderTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.test:443/a", "example.test"}, {"http://[::1]:8080/", "[::1]:8080"},
      {"http://Example.Test/", "example.test"},        {"https://example.test:8443", "example.test:8443"},
      {"http://example.test:443/", "example.test:443"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RhttpClient::hostHeaderValue(HttpUri::parse(url)), want) << url;
}

// Covers three separate decisions: the next method, whether the body survives, and which headers
// go along. Once the method is rewritten to GET, the body and Content-Type go together. A change
// of origin also removes Authorization, Cookie and the x- header, even where the body is kept, as
// in the 308 row.
TEST(RhttpClientRules, RedirectPlanTable) {
  const HttpHeaders headers{{"Authorization", "Bearer t"}, {"Cookie", "c"}, {"x-Trace", "1"}, {"Content-Type", "application/json"},
                            {"Accept", "*/*"}};
  const auto from = HttpUri::parse("https://a.test/p");
  // The explicit 443 is the https default, so this must count as the same origin as the URL above,
  // which names no port.
  const auto same = HttpUri::parse("https://a.test:443/q");
  const auto other = HttpUri::parse("https://b.test/q");
  struct Case {
    int status;
    const char* method;
    const HttpUri* to;
    const char* wantMethod;
    bool keepsBody;
    // Compared as an ordered list, so a plan that kept the right headers but reordered them would
    // fail.
    std::vector<std::string> wantNames;
  } cases[] = {
      {302, "POST", &same, "GET", false, {"Authorization", "Cookie", "x-Trace", "Accept"}},
      {301, "put", &same, "GET", false, {"Authorization", "Cookie", "x-Trace", "Accept"}},
      {303, "HEAD", &same, "GET", false, {"Authorization", "Cookie", "x-Trace", "Accept"}},
      {302, "GET", &same, "GET", true, {"Authorization", "Cookie", "x-Trace", "Content-Type", "Accept"}},
      {307, "POST", &same, "POST", true, {"Authorization", "Cookie", "x-Trace", "Content-Type", "Accept"}},
      {308, "post", &other, "POST", true, {"Content-Type", "Accept"}},
      {301, "GET", &other, "GET", true, {"Content-Type", "Accept"}},
      {303, "POST", &other, "GET", false, {"Accept"}},
  };
  for (const auto& c : cases) {
    const auto plan = RhttpClient::planRedirect(std::string("body"), headers, c.method, from, *c.to, c.status);
    std::vector<std::string> names;
    // Dereferencing is fine here because a header list is passed in for each row; the plan's
    // headers are optional.
    for (const auto& h : *plan.headers) names.push_back(h.first);
    EXPECT_EQ(plan.method, c.wantMethod) << c.status << c.method;
    EXPECT_EQ(plan.body.has_value(), c.keepsBody) << c.status << c.method;
    EXPECT_EQ(names, c.wantNames) << c.status << c.method;
  }
}

// The first request checks the exact bytes sent, the second that the connection is used again.
TEST_F(ClientFixture, TlsGetOverAPooledConnection) {
  LoopbackHttpServer server(true, [](const ReceivedRequest& r, bool&) { return okResponse("hello " + r.head.substr(0, r.head.find(' '))); });
  // The query has to reach the server while the fragment must not, as the request line checked
  // below shows.
  const std::string url = server.origin("localhost") + "/x?q=1#frag";
  const auto first = get(url, {{"Accept", "a\r\nInjected: 1"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello GET");
  const auto& r = server.requests().at(0);
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "GET /x?q=1 HTTP/1.1");
  EXPECT_TRUE(hasLine(r, "Host: localhost:" + std::to_string(server.port())));
  EXPECT_TRUE(hasLine(r, "Connection: keep-alive"));
  EXPECT_TRUE(hasLine(r, "User-Agent: bramo/1.2.52 (linux)"));
  EXPECT_TRUE(hasLine(r, "Accept: aInjected: 1"));  // CR LF removed: no header injection
  EXPECT_FALSE(hasHeader(r, "injected"));
  EXPECT_EQ(get(url).status, 200);
  // Two requests over one accepted connection: the second GET took the pooled one and did not
  // repeat the TLS handshake.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientFixture, TlsChecksTheUriHostAndOurRoots) {
  LoopbackHttpServer server(true, [](const ReceivedRequest&, bool&) { return okResponse("x"); });
  // The certificate names "localhost" only: connecting by address must fail its host check.
  EXPECT_THROW(get(server.origin("127.0.0.1") + "/"), HandshakeException);
  // Built without the test CA, and the only thing that differs from the fixture's client. The host
  // name localhost does match the certificate, so the failure can only come from the unknown
  // issuer.
  SecureSocketContextProvider systemOnly;
  RhttpClient strict(clock, resolver, systemOnly, pinning, reality);
  try {
    test::waitFor(strict.get(server.origin("localhost") + "/"));
    FAIL() << "an unknown CA must be refused";
  } catch (const HandshakeException& e) {
    EXPECT_NE(std::string(e.what()).find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << e.what();
  }
}

TEST_F(ClientFixture, PinTableOnTheConnection) {
  LoopbackHttpServer server(true, [](const ReceivedRequest&, bool&) { return okResponse("pinned"); });
  const std::string der = test::TestPki::get().serverCert.toDer().toStdString();
  // The first pin is computed from the certificate the server presents. The second has the usual
  // length, 43 characters plus padding, but belongs to another key, so the connection must fail on
  // the comparison.
  const std::pair<std::string, bool> cases[] = {{CertificatePinning::fingerprint(der), true}, {"sha256/" + std::string(43, 'A') + "=", false}};
  for (const auto& [pin, passes] : cases) {
    // New pinning and a new client for each row, so the failure count starts from zero and no
    // connection accepted under the other pin can be reused.
    CertificatePinning pins("https://localhost", {pin}, {});
    RhttpClient pinned(clock, resolver, tls, pins, reality);
    // A QCoro task starts running at once but keeps its exception until it is awaited, so creating
    // it outside the try block loses nothing.
    auto task = pinned.get(server.origin("localhost") + "/");
    if (passes) {
      EXPECT_EQ(test::waitFor(std::move(task)).body, "pinned");
    } else {
      try {
        test::waitFor(std::move(task));
        FAIL() << "pin mismatch must fail";
      } catch (const TlsException& e) {
        EXPECT_EQ(e.message(), "Certificate pinning failed for localhost");
      }
      // One mismatch for one request: a further connection attempt that hit the same pin would
      // raise the count to 2.
      EXPECT_EQ(pins.failureCount(), 1);
    }
  }
}

TEST_F(ClientFixture, RedirectTable) {
  // Declared before the server whose handler captures it by reference, so it outlives that
  // handler.
  LoopbackHttpServer other(false, [](const ReceivedRequest&, bool&) { return okResponse("other"); });
  LoopbackHttpServer server(false, [&](const ReceivedRequest& r, bool&) {
    // Cuts the target out of the request line. For "GET /302 HTTP/1.1" the first space is at 3 and
    // " HTTP/" at 8, so 8 - 3 - 1 = 4 characters are taken from position 4, giving "/302".
    const std::string target = r.head.substr(r.head.find(' ') + 1, r.head.find(" HTTP/") - r.head.find(' ') - 1);
    if (target == "/302" || target == "/303") return redirect(std::stoi(target.substr(1)), "/target");
    if (target == "/307") return redirect(307, "/target");
    if (target == "/twice") {
      return std::string("HTTP/1.1 302 Moved\r\nLocation: /first\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
    }
    if (target == "/away") return redirect(302, other.origin() + "/there");
    if (target == "/away307") return redirect(307, other.origin() + "/there");
    // The target gains a query but keeps its path, so the URL text differs from "/loop" although
    // the client is sent back to the same place.
    if (target.rfind("/loop", 0) == 0) return redirect(302, "/loop?n=" + std::to_string(r.head.size()));
    // Counts upwards without end, /r1 to /r2 and so on, so only the client's own limit stops the
    // chain. A new target starting with "/r" needs digits after it, or std::stoi throws.
    if (target.rfind("/r", 0) == 0) return redirect(302, "/r" + std::to_string(std::stoi(target.substr(2)) + 1));
    // Echoes method and body, which lets one string show both a rewritten method and a dropped
    // body: "GET:" after a 302, "POST:" plus the JSON after a 307.
    return okResponse(r.head.substr(0, r.head.find(' ')) + ":" + r.body);
  });
  const std::string base = server.origin();

  auto answer = post(base + "/302", {{"X-Keep", "1"}});
  EXPECT_EQ(answer.body, "GET:");
  EXPECT_FALSE(hasHeader(server.requests().back(), "content-type"));
  EXPECT_FALSE(hasHeader(server.requests().back(), "content-length"));
  EXPECT_TRUE(hasHeader(server.requests().back(), "x-keep"));  // same origin keeps them
  EXPECT_EQ(post(base + "/307").body, "POST:{\"a\":1}");
  EXPECT_EQ(test::waitFor(client.send(base + "/303", {}, "HEAD")).body, "GET:");
  // Two Location lines: the first one is followed.
  get(base + "/twice");
  EXPECT_EQ(server.requests().back().head.rfind("GET /first ", 0), 0u) << server.requests().back().head;

  answer = get(base + "/away", {{"Authorization", "Bearer s"}, {"Cookie", "c"}, {"X-Token", "t"}, {"Accept", "*/*"}});
  EXPECT_EQ(answer.body, "other");
  const auto& there = other.requests().back();
  EXPECT_FALSE(hasHeader(there, "authorization") || hasHeader(there, "cookie") || hasHeader(there, "x-token"));
  EXPECT_TRUE(hasHeader(there, "accept"));
  // A body is never replayed to another origin: the 307 comes back unfollowed.
  EXPECT_EQ(post(base + "/away307").status, 307);
  // Still the single request from /away, which proves the POST body never reached the other
  // origin.
  EXPECT_EQ(other.requests().size(), 1u);

  // Six redirects in a row: five are followed, the sixth answer is returned.
  answer = get(base + "/r1");
  // The requests are /r1 to /r6: the first plus the five followed hops that kMaxRedirects allows.
  // The answer to /r6 names /r7 and is handed to the caller as it is.
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(firstHeaderValue(answer.headers, "location"), "/r7");
  try {
    get(base + "/loop");
    FAIL() << "a redirect back to the same path is a cycle";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.message(), "Redirect cycle detected");
  }
}

// A downgrade is not an error: the caller receives the 302 itself, and the plain server must not
// see a request.
TEST_F(ClientFixture, HttpsToHttpRedirectIsNotFollowed) {
  LoopbackHttpServer plain(false, [](const ReceivedRequest&, bool&) { return okResponse("plain"); });
  LoopbackHttpServer secure(true, [&](const ReceivedRequest&, bool&) { return redirect(302, plain.origin() + "/"); });
  const auto answer = get(secure.origin("localhost") + "/");
  EXPECT_EQ(answer.status, 302);
  EXPECT_TRUE(plain.requests().empty());
}

// Without Content-Length or chunking, the end of the stream is the only end of the body, so
// close_notify is what tells a finished response from a cut one. With Content-Length the byte
// count decides: "framed" is complete without close_notify, while 4 of 10 announced bytes is a
// failure.
TEST_F(ClientFixture, HttpsBodyReadToCloseNeedsCloseNotify) {
  const test::TestCa ca;
  SecureSocketContextProvider caRoots(ca.certificate().certPem);
  RhttpClient https(clock, resolver, caRoots, pinning, reality);
  struct Case {
    const char* name;
    std::string response;
    bool closeNotify;
    std::string body;      // expected on success
    std::string error;     // part of the expected failure's text; empty: success
    std::string category;  // of the failure
  } cases[] = {
      {"read to close, close_notify", "HTTP/1.1 200 OK\r\n\r\nthe whole body", true, "the whole body", "", ""},
      {"read to close, cut", "HTTP/1.1 200 OK\r\n\r\nthe who", false, "", "closed without close_notify", "socket"},
      {"content-length, no close_notify after it", okResponse("framed"), false, "framed", "", ""},
      {"content-length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfram", false, "",
       "socket closed after 4/10 bytes", "format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer server(
        [&c](test::LoopbackConnection& connection) {
          connection.readUntil("\r\n\r\n");
          connection.write(c.response);
          // Returning without close() ends the TCP stream with no close_notify, as a cut on the path does.
          if (c.closeNotify) connection.close();
        },
        test::TlsServerOptions{.certificate = ca.issue()});
    auto task = https.get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    if (c.error.empty()) {
      EXPECT_EQ(test::waitFor(std::move(task)).body, c.body);
      continue;
    }
    try {
      test::waitFor(std::move(task));
      ADD_FAILURE() << "the response must not count as complete";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // std::current_exception is only set while the handler is running, so the category has to be
      // taken inside this catch block.
      EXPECT_EQ(ErrorCategory::of(std::current_exception()).type(), c.category);
    }
  }
}

// Trace of the handler's counter: 1 answers the first GET; 2 drops the second GET on the pooled
// connection; 3 answers its retry on a new one; 4 drops the POST. The POST may already have taken
// effect on the server, so it is reported as uncertain and not sent again.
TEST_F(ClientFixture, StalePooledConnectionRetriesIdempotentRequestsOnly) {
  int served = 0;
  LoopbackHttpServer server(false, [&](const ReceivedRequest&, bool& close) {
    // Every second request finds its connection closed by the server, as a stale keep-alive does.
    if (++served % 2 == 0) {
      close = true;
      return std::string();
    }
    return okResponse("fresh");
  });
  EXPECT_EQ(get(server.origin() + "/").body, "fresh");
  EXPECT_EQ(get(server.origin() + "/").body, "fresh");  // retried once on a new connection
  EXPECT_EQ(server.connections(), 2);
  EXPECT_THROW(post(server.origin() + "/"), HttpRequestUncertainException);  // would be the 4th: dropped again
  // A resent POST would have been served as the fifth request, so 4 proves it was written once.
  EXPECT_EQ(served, 4);
}

// The 503 is fully framed and carries no Connection: close, so the connection could technically be
// kept. The second connection shows that the client drops it after such an answer.
TEST_F(ClientFixture, ServerErrorsCloseTheirConnection) {
  LoopbackHttpServer server(false, [](const ReceivedRequest&, bool&) {
    return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy");
  });
  EXPECT_EQ(get(server.origin() + "/").status, 503);
  EXPECT_EQ(get(server.origin() + "/").status, 503);
  EXPECT_EQ(server.connections(), 2);
}

// The same expiry has two meanings. A GET is a plain timeout, while a POST that was already sent
// may have been carried out, so its outcome is uncertain.
TEST_F(ClientFixture, BudgetExpiresOnTheFakeClock) {
  LoopbackHttpServer silent(false, [](const ReceivedRequest&, bool&) { return std::string(); });
  const std::pair<const char*, bool> cases[] = {{"GET", false}, {"POST", true}};
  for (const auto& [method, uncertain] : cases) {
    // Both rows share the server, so arrival is detected as growth over this count, not as a fixed
    // number.
    const std::size_t before = silent.requests().size();
    auto task = client.send(silent.origin() + "/", {}, method, 2s, std::string("b"));
    // The clock may only move once the request has arrived. Advanced earlier, the budget could run
    // out before anything was sent, and the POST would no longer be an uncertain one.
    ASSERT_TRUE(test::waitUntil([&] { return silent.requests().size() > before; }));
    clock.advance(2s);
    if (uncertain) {
      EXPECT_THROW(test::waitFor(std::move(task)), HttpRequestUncertainException);
    } else {
      EXPECT_THROW(test::waitFor(std::move(task)), TimeoutException);
    }
  }
}

// A quit ends every request in flight before abortForQuit returns: those awaiting an answer (a POST
// as cancelled, not as uncertain) and the fifth, still waiting for one of the four connections; the
// next request is refused without connecting.
TEST_F(ClientFixture, AQuitEndsTheRequestsInFlightAndRefusesNewOnes) {
  LoopbackHttpServer silent(false, [](const ReceivedRequest&, bool&) { return std::string(); });
  const std::string key = silent.origin();
  std::vector<QCoro::Task<HttpResponseData>> inFlight;
  // Five requests to one origin, one more than the pool opens at a time. The 60 s budget cannot
  // run out, because this test never advances the clock.
  for (const char* method : {"GET", "POST", "GET", "POST", "GET"})
    inFlight.push_back(client.send(silent.origin() + "/", {}, method, 60s, std::string("b")));
  // Both conditions are needed before quitting: four requests are on the wire and the fifth is
  // queued, so the quit meets both kinds of waiting.
  ASSERT_TRUE(test::waitUntil([&] { return silent.requests().size() == 4 && client.pool().waiterCount(key) == 1; }));

  client.abortForQuit();
  for (auto& task : inFlight) {
    // Checked before waitFor gets a chance to run anything, so the tasks must have ended inside
    // abortForQuit itself.
    EXPECT_TRUE(task.isReady());
    EXPECT_THROW(test::waitFor(std::move(task)), RequestCancelledException);
  }
  EXPECT_EQ(client.pool().openCount(key), 0);
  EXPECT_EQ(client.pool().waiterCount(key), 0u);
  EXPECT_THROW(get(silent.origin() + "/"), RequestCancelledException);
  // Neither the queued fifth request nor the one refused after the quit opened a connection of its
  // own.
  EXPECT_EQ(silent.connections(), 4);
}

// The time a route uses before declining counts against the same budget as the client's own
// attempt.
TEST_F(ClientFixture, NativeRouteThatUsesTheWholeBudgetLeavesNothing) {
  struct SlowRoute : ApiRealityRoute {
    test::FakeClock* clock;
    QCoro::Task<std::optional<ApiRealityResponse>> request(HttpUri, std::string,
                                                           std::optional<std::chrono::microseconds> cap, HttpHeaders,
                                                           std::chrono::microseconds total,
                                                           ApiRealityRequestOptions) override {
      // The route may spend half the total on connecting: for a total of 20 s the cap must be 10
      // s. EXPECT is used because an ASSERT contains a plain return, which a coroutine does not
      // allow.
      EXPECT_EQ(cap.value() * 2, total);
      clock->advance(20s);
      // Declining hands the request back to the client, which then finds no time left.
      co_return std::nullopt;
    }
    std::shared_ptr<const ApiTransportDocument> currentDocument() const override { return nullptr; }
  } slow;
  slow.clock = &clock;
  RhttpClient c(clock, resolver, tls, pinning, slow);
  try {
    // No server is needed: the request has to fail before a connect, and the message below tells
    // that apart from a refused connection.
    test::waitFor(c.get("http://127.0.0.1:9/"));
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.message(), "API connection budget exhausted");
  }
}

TEST_F(ClientFixture, RefusedConnectIsANetworkErrorWithItsOsCode) {
  // Listening on port 0 lets the system pick a free port, and the probe closes it again on return.
  // That yields a port number on which nothing is expected to listen.
  const quint16 closed = [] {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  try {
    get(url);
    FAIL() << "nothing listens there";
  } catch (const RhttpNetworkException& e) {
    EXPECT_EQ(e.operation(), "CONNECT");
    EXPECT_FALSE(e.transient());  // refused is not one of the transient codes: no same-address retry
    // On Linux 111 is ECONNREFUSED. The text carries the operation, the full URL with its path and
    // the transient flag; only the system's wording after the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("RhttpNetworkException(CONNECT " + url + ", errno=111, transient=false): ", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(RhttpClient::isTransientSocketError(SocketException("x", OsError{101, "Network is unreachable"})));
  // Carries no OS code, so the message text alone has to be enough to classify it as transient.
  EXPECT_TRUE(RhttpClient::isTransientSocketError(SocketException("Host is unreachable")));
  EXPECT_FALSE(RhttpClient::isTransientSocketError(SocketException("Connection refused", OsError{111, "Connection refused"})));
}

// Uses curl as an independent reader of the same chunked answer. The chunks of 5 and 6 bytes join
// to "hello world", and the status is 201 so that a hard-coded 200 would show.
TEST_F(ClientFixture, SameAnswerAsCurlOnTheSameServer) {
  LoopbackHttpServer server(true, [](const ReceivedRequest&, bool&) {
    return std::string("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-Kind: chunks\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  const std::string url = server.origin("localhost") + "/compare";
  const auto ours = get(url);
  QTemporaryFile ca;
  ASSERT_TRUE(ca.open());
  ca.write(QByteArray::fromStdString(test::TestPki::get().caPem));
  // QTemporaryFile buffers its writes, so without the flush curl could open an incomplete CA file.
  ca.flush();
  QProcess curl;
  curl.start(QStringLiteral("/usr/bin/curl"), {QStringLiteral("-s"), QStringLiteral("--cacert"), ca.fileName(),
                                               QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
                                               QString::fromStdString(url)});
  // A curl that cannot be started also ends up as not running; its output is then empty and the
  // comparison below fails.
  ASSERT_TRUE(test::waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
  const std::string out = curl.readAllStandardOutput().toStdString();
  // The -w format appends a newline and the status code to the body, so the expected output is
  // "hello world", a newline and 201.
  EXPECT_EQ(out, ours.body + "\n" + std::to_string(ours.status));
  EXPECT_EQ(firstHeaderValue(ours.headers, "x-kind"), "chunks");
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Goes through QNetworkAccessManager, not through the client above. Success over TLS shows that
// the test CA given to the provider also reached Qt's side.
TEST(PlatformHttpClientDefaults, QtClientsTrustTheSameRootsAndSendOurUserAgent) {
  LoopbackHttpServer server(true, [](const ReceivedRequest&, bool&) { return okResponse("qt"); });
  SecureSocketContextProvider tls(test::TestPki::get().caPem);
  const PlatformHttpClientDefaults defaults(tls);
  const auto client = defaults.createClient();
  QNetworkRequest request(QUrl(QString::fromStdString(server.origin("localhost") + "/")));
  // Creating the client is not enough: each request is prepared separately, and the User-Agent is
  // checked on a request that went through this call.
  defaults.prepare(request);
  // The caller owns the reply. Declared after the client, it is deleted first, while the manager
  // that created it still exists.
  std::unique_ptr<QNetworkReply> reply(client->get(request));
  ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
  EXPECT_EQ(reply->readAll(), QByteArray("qt"));
  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(hasLine(server.requests()[0], "User-Agent: bramo/1.2.52 (linux)"));
}

}  // namespace
}  // namespace kq
