// The legacy download of a rule blob by URL against TLS and plain loopback hosts, with the request
// parts over real instances, under the fake clock.
#include "client/routing/downloads/legacy_rule_blob_download.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/routing/downloads/testing/rule_blob_fixture.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/loopback_server.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

const std::string kBlob = "RLRB\x02 legacy rules";
constexpr std::size_t kLimit = VantelV2Api::kRoutingRulesBodyLimit;
// The part of the suppression message that comes before the host, so a count of it catches the
// message for any host.
const std::string kSuppressed = "[VantelV2Api] fetchRoutingRulesBinaryBody host ";

class LegacyRuleBlobDownloadTest : public ::testing::Test, protected test::RuleBlobFixture {
 protected:
  // Runs the coroutine to its end and returns its result; whatever it throws reaches the test.
  BinaryBodyResponse fetch(const std::string& url, std::optional<std::string> etag = std::nullopt) {
    return test::waitFor(VantelV2Api::fetchRoutingRulesBinaryBody(api, url, std::move(etag)));
  }
  // Gives the exception's text, or "no error" when the fetch succeeds, so that an unexpected
  // success shows up as a failed comparison.
  std::string fetchError(const std::string& url) {
    try {
      fetch(url);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  // Tests call this repeatedly for the same path and count on the latest answer being the one
  // served.
  void serve(test::HttpServer& server, test::HttpResponse answer) {
    server.on("GET", "/rules.bin", [answer](const test::HttpRequest&) { return answer; });
  }
  // Names the same server and port as origin.url(), but by a host that is not on the allow-list.
  // That gives an outside host without starting another server.
  std::string localhostUrl(const std::string& path) { return "https://localhost:" + std::to_string(origin.port()) + path; }

  test::HttpServer plain;
};

TEST_F(LegacyRuleBlobDownloadTest, TheTokenGoesOnlyOverHttpsToAllowListedHosts) {
  serve(origin, {.headers = {{"X-RLRB-SHA256", " ABCDEF "}, {"etag", " \"e2\" "}}, .body = kBlob});
  serve(plain, {.body = kBlob});
  // The token field says whether the session has a token, bearer whether the request must carry
  // it, and suppressionLogged whether the log must mention that it was withheld.
  struct Case {
    const char* name;
    std::string url;
    bool token;
    bool bearer;
    bool suppressionLogged;
  };
  const Case cases[] = {
      {"allow-listed https host", origin.url("/rules.bin"), true, true, false},
      {"host outside the allow-list", localhostUrl("/rules.bin"), true, false, true},
      {"http on an allow-listed host", plain.url("/rules.bin"), true, false, true},
      {"allow-listed, signed in without a token", origin.url("/rules.bin"), false, false, false},
      {"outside the allow-list without a token", localhostUrl("/rules.bin"), false, false, false},
  };
  allowlist = {"  " + originUrl() + "  ", "", "not a url", "https:///", "http://127.0.0.1:1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(c.token ? std::optional<std::string>(test::kTestToken) : std::nullopt);
    // rfind with position 0 is a starts-with test; it picks the server whose request record is
    // examined.
    test::HttpServer& server = c.url.rfind("http://", 0) == 0 ? plain : origin;
    // Cases share the servers, so the check below is on growth by exactly one request.
    const std::size_t before = server.requests().size();
    test::LogCapture log;
    const BinaryBodyResponse response = fetch(c.url, "\"e1\"");
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), kBlob);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    // Compares optionals, so nullopt demands that the header be absent, not merely empty.
    EXPECT_EQ(sent.header("Authorization"),
              c.bearer ? std::optional<std::string>("Bearer token-ada") : std::nullopt);
    EXPECT_EQ(sent.header("Accept"), "application/vnd.tessoran.rules+bin, application/octet-stream");
    EXPECT_EQ(sent.header("Accept-Encoding"), "gzip, identity");
    EXPECT_EQ(sent.header("If-None-Match"), "\"e1\"");
    EXPECT_EQ(log.count(kSuppressed), c.suppressionLogged ? 1u : 0u);
    if (c.suppressionLogged) {
      const std::string host = c.url.rfind("http://", 0) == 0 ? "127.0.0.1" : "localhost";
      EXPECT_EQ(log.count(kSuppressed + host + " not in middleware allowlist; bearer suppressed"), 1u);
    }
    // Holds for every case, including those where the token was sent.
    EXPECT_EQ(log.count(test::kTestToken), 0u);
  }
  // A fetch without an etag must send no If-None-Match. It also shows the response headers cleaned
  // up: " ABCDEF " arrives as "abcdef", while the etag loses its padding but keeps its quotes.
  const BinaryBodyResponse response = fetch(origin.url("/rules.bin"));
  EXPECT_EQ(response.digest, "abcdef");
  EXPECT_EQ(response.etag, "\"e2\"");
  EXPECT_EQ(origin.requests().back().header("If-None-Match"), std::nullopt);
}

TEST_F(LegacyRuleBlobDownloadTest, AllowListHostsComeFromTheUrlsHost) {
  allowlist = {"https://API.Example:8443/base", "https://[::1]", originUrl()};
  // The entry's capitals, port 8443 and path all drop out, leaving api.example on both sides.
  EXPECT_TRUE(isMiddlewareAllowlistedHost(api, "https://api.example/rules"));
  EXPECT_TRUE(isMiddlewareAllowlistedHost(api, "https://[::1]:9/rules"));
  // Plain http passes here because this function looks at the host alone; the https condition is
  // applied in the fetch.
  EXPECT_TRUE(isMiddlewareAllowlistedHost(api, "http://127.0.0.1/x"));
  EXPECT_FALSE(isMiddlewareAllowlistedHost(api, "https://localhost/x"));
  // Hosts are compared whole: an allowed name in the query string, or as the leading part of a
  // longer host, does not count.
  EXPECT_FALSE(isMiddlewareAllowlistedHost(api, "https://evil.example/?h=api.example"));
  EXPECT_FALSE(isMiddlewareAllowlistedHost(api, "https://api.example.evil/x"));
  EXPECT_FALSE(isMiddlewareAllowlistedHost(api, "not a url"));
  allowlist = {};
  EXPECT_FALSE(isMiddlewareAllowlistedHost(api, origin.url("/x")));
}

TEST_F(LegacyRuleBlobDownloadTest, AnswersThatFail) {
  const std::string limit = std::to_string(kLimit);
  struct Case {
    const char* name;
    test::HttpResponse answer;
    // Only the start of the message is compared, so the gzip case can stop before the received
    // count.
    std::string error;
  };
  // The two size cases fail at different points. The declared length of 67108865 is refused before
  // the body is read, while the gzip body is small on the wire, passes that check and is caught by
  // the reader as it inflates.
  const Case cases[] = {
      {"302 is not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "HttpException: routing_rules binary fetch failed (HTTP 302)"},
      {"404", test::HttpResponse::text(404, "gone"), "HttpException: routing_rules binary fetch failed (HTTP 404)"},
      {"304", {.status = 304}, "RuleBlobNotModified: 304 not modified — caller should reuse cache"},
      {"declared length one above the limit", {.body = std::string(kLimit + 1, 'x')},
       "HttpException: routing_rules binary body too large (content-length=" + std::to_string(kLimit + 1) +
           ", limit=" + limit + ")"},
      {"gzip that inflates past the limit",
       {.headers = {{"Content-Encoding", "gzip"}}, .body = test::gzipped(std::string(kLimit + 1, '\0'))},
       "HttpException: routing_rules binary body exceeded limit (received="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(origin, c.answer);
    EXPECT_EQ(fetchError(origin.url("/rules.bin")).substr(0, c.error.size()), c.error);
  }
  // A followed redirect would have left a request for /elsewhere here.
  for (const auto& request : origin.requests()) EXPECT_EQ(request.path, "/rules.bin");
  serve(origin, {.status = 304});
  // The loop above compares text only; this pins the exception type, which callers need in order
  // to tell an unchanged blob from a failure.
  EXPECT_THROW(fetch(origin.url("/rules.bin")), RuleBlobNotModified);
  // The space in the host makes the URL unparsable, so this fails before a request is built.
  EXPECT_THROW(fetch("https://exa mple/%zz"), FormatException);
}

TEST_F(LegacyRuleBlobDownloadTest, TheLimitHoldsWhileReading) {
  // A body of exactly 67108864 bytes is accepted, because only sizes above the limit are refused.
  const std::string exact(kLimit, 'b');
  serve(origin, {.body = exact});
  EXPECT_EQ(fetch(origin.url("/rules.bin")).body.size(), kLimit);

  // Chunked answers declare no length, so the one byte too many can be found only by counting what
  // arrives.
  serve(origin, {.body = exact + "+", .chunked = true});
  const std::string error = fetchError(origin.url("/rules.bin"));
  EXPECT_EQ(error.rfind("HttpException: routing_rules binary body exceeded limit (received=", 0), 0u) << error;
  EXPECT_NE(error.find(", limit=" + std::to_string(kLimit) + ")"), std::string::npos) << error;

  // Counted after inflation: what arrives compressed may be far smaller.
  serve(origin, {.headers = {{"Content-Encoding", "gzip"}}, .body = test::gzipped(exact), .chunked = true});
  EXPECT_EQ(fetch(origin.url("/rules.bin")).body.size(), kLimit);
}

// Sends the head and part of the body, then nothing.
class StallingHost {
 public:
  // With sendHead false the host accepts the connection and reads the request, but never answers.
  explicit StallingHost(const test::TestCa& ca, bool sendHead)
      : server_(
            [sendHead](test::LoopbackConnection& c) {
              c.readUntil("\r\n\r\n");
              // Promises 100 bytes and delivers 10, so the client has to go on waiting for the
              // other 90.
              if (sendHead) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
              try {
                // Stays here until the client goes away, which keeps the connection open but
                // silent. A read that throws when the client drops it is an expected end too.
                while (!c.read().empty()) {
                }
              } catch (const std::exception&) {
              }
            },
            test::TlsServerOptions{.certificate = ca.issue()}) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/rules.bin"; }
  // Lets a test wait for the connection when no response will ever be logged.
  std::size_t accepted() const { return server_.acceptedConnections(); }

 private:
  test::LoopbackServer server_;
};

TEST_F(LegacyRuleBlobDownloadTest, AStalledBodyEndsAfterThirtyIdleSeconds) {
  StallingHost stalling(ca, true);
  test::LogCapture log;
  SharedTask<BinaryBodyResponse> running(VantelV2Api::fetchRoutingRulesBinaryBody(api, stalling.url(), std::nullopt));
  // The fake clock must not move before the head is in, or the time would count against the
  // 15-second head limit instead of the idle one.
  ASSERT_TRUE(test::waitUntil([&] { return log.count("fetchRoutingRulesBinaryBody HTTP 200") == 1; }));
  // One millisecond short of the limit must leave the download running; the next one makes it
  // 30000.
  clock.advance(29999ms);
  EXPECT_FALSE(running.isDone());
  clock.advance(1ms);
  try {
    test::waitFor(running.get());
    ADD_FAILURE() << "the stalled body never ended";
  } catch (const TimeoutException& e) {
    // The text tells the idle limit apart from the head limit, which throws the same type.
    EXPECT_EQ(std::string(e.what()), "TimeoutException after 30000ms: routing_rules binary body stalled");
  }
}

TEST_F(LegacyRuleBlobDownloadTest, NoHeadWithinFifteenSecondsFails) {
  StallingHost stalling(ca, false);
  SharedTask<BinaryBodyResponse> running(VantelV2Api::fetchRoutingRulesBinaryBody(api, stalling.url(), std::nullopt));
  // No head means no log line to wait for, so the accepted connection is the sign that the
  // download is under way before time moves.
  ASSERT_TRUE(test::waitUntil([&] { return stalling.accepted() == 1; }));
  // Again checks both sides of the boundary: still waiting at 14999 ms, failed at 15000.
  clock.advance(14999ms);
  EXPECT_FALSE(running.isDone());
  clock.advance(1ms);
  EXPECT_THROW(test::waitFor(running.get()), TimeoutException);
}

}  // namespace
}  // namespace kq
