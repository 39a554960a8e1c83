// Notice pictures over a loopback TLS server and the app's own HTTP clients: only an allowed https
// address is asked for, redirects are not followed, and a picture over 5 MiB (declared or streamed),
// a failed answer or one past 20 s gives nothing.
#include "client/support/notice_image_fetch.h"

#include <gtest/gtest.h>

#include <future>

#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Declaration order matters here: the CA must exist before the server takes a certificate from it
// and before the roots copy out its PEM, and the client defaults are built from those roots.
class NoticeImageFetch : public ::testing::Test {
 protected:
  NoticeImageFetch() {
    // The target is a good picture on the same server, so a client that followed the redirect
    // would return 9 bytes instead of nothing.
    server.on("GET", "/moved", [this](const test::HttpRequest&) {
      return test::HttpResponse{.status = 302, .headers = {{"Location", server.url("/picture")}}};
    });
    server.on("GET", "/picture", [](const test::HttpRequest&) { return test::HttpResponse::text(200, "PNG-BYTES"); });
    server.on("GET", "/missing", [](const test::HttpRequest&) { return test::HttpResponse::text(404, "no"); });
    server.on("GET", "/empty", [](const test::HttpRequest&) { return test::HttpResponse::text(200, ""); });
    // Exactly 5,242,880 bytes, sent chunked and so without a declared length: the limit itself
    // still passes, and one byte more in "/streamed-over" does not.
    server.on("GET", "/limit", [](const test::HttpRequest&) {
      return test::HttpResponse{.status = 200, .body = std::string(kMaxNoticeImageBytes, 'p'), .chunked = true};
    });
    server.on("GET", "/declared-over", [](const test::HttpRequest&) {
      return test::HttpResponse::text(200, std::string(kMaxNoticeImageBytes + 1, 'p'));
    });
    server.on("GET", "/streamed-over", [](const test::HttpRequest&) {
      return test::HttpResponse{.status = 200, .body = std::string(kMaxNoticeImageBytes + 1, 'p'), .chunked = true};
    });
  }

  // A plain function, not a coroutine: the url is copied into the task's own parameter before this
  // returns, so a temporary may be passed even when the task is awaited later.
  QCoro::Task<std::optional<std::string>> fetch(const std::string& url) {
    return fetchNoticeImage(QtPlatformHttpClient::factory(defaults), url, hosts, clock);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const test::HttpRequest& request : server.requests()) seen.push_back(request.path);
    return seen;
  }

  test::TestCa ca;
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  SecureSocketContextProvider roots{ca.certificate().certPem};
  PlatformHttpClientDefaults defaults{roots};
  NoticeImageHosts hosts{{"127.0.0.1"}};
  test::FakeClock clock;
};

TEST_F(NoticeImageFetch, GivesOnlyAWholeAllowedPictureWithinItsLimit) {
  // A size of nullopt means no picture is expected; 9 is the length of "PNG-BYTES".
  const struct {
    const char* path;
    std::optional<std::size_t> size;
  } cases[] = {
      {"/picture", 9},         {"/limit", kMaxNoticeImageBytes}, {"/moved", std::nullopt},
      {"/missing", std::nullopt}, {"/empty", std::nullopt},      {"/declared-over", std::nullopt},
      {"/streamed-over", std::nullopt},
  };
  for (const auto& row : cases) {
    const std::optional<std::string> bytes = test::waitFor(fetch(server.url(row.path)));
    // Compares sizes rather than bodies, so a mismatch prints two numbers and not megabytes of
    // filler.
    EXPECT_EQ(bytes ? std::optional(bytes->size()) : std::nullopt, row.size) << row.path;
  }
  // The redirect's target was never asked for: "/picture" once, by its own row.
  const std::vector<std::string> seen = paths();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/picture"), 1) << testing::PrintToString(seen);
}

TEST_F(NoticeImageFetch, AddressesOffTheListAreNeverAskedFor) {
  const std::string https = server.url("/picture");
  // Dropping the five characters of "https" leaves "://" and the rest, so the first address
  // differs from the good one by scheme alone. The third merely begins with the allowed host,
  // which a prefix match would let through.
  for (const std::string& url : {"http" + https.substr(5), std::string("https://example.test/picture"),
                                 std::string("https://127.0.0.1.example.test/picture"), std::string("javascript:alert(1)")}) {
    EXPECT_FALSE(test::waitFor(fetch(url))) << url;
  }
  EXPECT_TRUE(server.requests().empty()) << testing::PrintToString(paths());
}

TEST_F(NoticeImageFetch, AnAnswerPastTwentySecondsGivesNothing) {
  std::promise<void> gate;
  server.on("GET", "/slow", [released = gate.get_future().share()](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = "late", .release = released};
  });
  // A QCoro task starts running when it is called, so the request goes out before anything awaits
  // it.
  QCoro::Task<std::optional<std::string>> pending = fetch(server.url("/slow"));
  ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }));
  test::drainEvents();
  // Stops at 19,999 ms, where the fetch must still be waiting; the last millisecond below brings
  // it to 20,000 and ends it.
  clock.advance(kNoticeImageLimit - 1ms);
  test::drainEvents();
  EXPECT_FALSE(pending.isReady());
  clock.advance(1ms);
  EXPECT_FALSE(test::waitFor(std::move(pending)));
  // Opened only once the result is in, so the held answer cannot be what finished the fetch.
  gate.set_value();
}

}  // namespace
}  // namespace kq
