// The authenticated V3 blob download against a TLS loopback origin, with the request parts over
// real instances, under the fake clock.
#include "client/rule_subscriptions/v3_blob_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/routing/downloads/testing/rule_blob_fixture.h"
#include "tools/test_support/loopback_server.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The space after \x02 ends the hex escape; a hex digit in its place would be read as part of it.
const std::string kBlob = "RLRB\x02 the rules of this test";
const std::string kDigest = sha256Hex(kBlob);

std::string bodyText(const BinaryBodyResponse& response) { return {response.body.begin(), response.body.end()}; }

// The base fixture supplies the origin, the api parts, the clock and the helpers for signing in
// and holding a key. The methods here add a valid default request and short ways to serve, fetch
// and read an error.
class V3BlobFetchTest : public ::testing::Test, protected test::RuleBlobFixture {
 protected:
  // A request that succeeds when the origin serves kBlob. Tests change one field at a time, so a
  // failure points to that field. The limit of 1024 leaves ample room for kBlob.
  AuthApi::V3BlobRequest blobRequest(const std::string& path = "/blob", std::size_t limit = 1024) {
    AuthApi::V3BlobRequest request;
    request.uri = origin.url(path);
    request.airportId = test::kTestAirportId;
    request.expectedDigest = kDigest;
    request.limit = limit;
    return request;
  }
  BinaryBodyResponse fetch(AuthApi::V3BlobRequest request) { return test::waitFor(AuthApi::fetchV3Blob(api, request)); }
  // Returns the exception's text so that tables can compare it; "no error" matches none of the
  // expected texts, so an unexpected success fails the case.
  std::string fetchError(AuthApi::V3BlobRequest request) {
    try {
      fetch(std::move(request));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  void serve(test::HttpResponse answer, const std::string& path = "/blob") {
    // The handler keeps its own copy of the answer, so the case that supplied it need not outlive
    // the request.
    origin.on("GET", path, [answer](const test::HttpRequest&) { return answer; });
  }
};

std::string httpError(const std::string& text) { return "HttpException: " + text; }

TEST_F(V3BlobFetchTest, SendsTheScopeHeadersAndReturnsTheVerifiedBody) {
  // The blanks around the ETag are deliberate: the expected value below has none, which proves the
  // trimming, while the quotes are kept.
  serve({.headers = {{"x-rlrb-sha256", kDigest}, {"ETag", " \"v7\" "}}, .body = kBlob});
  AuthApi::V3BlobRequest request = blobRequest();
  request.etag = "\"v6\"";
  const BinaryBodyResponse response = fetch(request);
  EXPECT_EQ(bodyText(response), kBlob);
  EXPECT_EQ(response.digest, kDigest);
  EXPECT_EQ(response.etag, "\"v7\"");

  const auto requests = blobRequests();
  // A fatal assertion, because the next line indexes the first element.
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Authorization"), "Bearer token-ada");
  EXPECT_EQ(sent.header("X-Airport-ID"), test::kTestAirportId);
  EXPECT_EQ(sent.header("X-Device-ID"), test::kTestDeviceId);
  EXPECT_EQ(sent.header("X-Key-ID"), test::kTestKeyId);
  EXPECT_EQ(sent.header("Accept"), "application/vnd.tessoran.rules+bin, application/octet-stream");
  EXPECT_EQ(sent.header("Accept-Encoding"), "gzip, identity");
  EXPECT_EQ(sent.header("If-None-Match"), "\"v6\"");

  // No etag, or an empty one: no "If-None-Match"; the digest header is optional by default.
  serve({.body = kBlob});
  // An absent and an empty etag must behave alike; sending an empty condition would be a different
  // request.
  for (const std::optional<std::string>& etag : {std::optional<std::string>(), std::optional<std::string>("")}) {
    request.etag = etag;
    const BinaryBodyResponse plain = fetch(request);
    // Without the header the digest stays unset, although the body was still verified against the
    // expected digest.
    EXPECT_EQ(plain.digest, std::nullopt);
    EXPECT_EQ(plain.etag, std::nullopt);
    EXPECT_EQ(blobRequests().back().header("If-None-Match"), std::nullopt);
  }
}

TEST_F(V3BlobFetchTest, AnswersThatAreRefused) {
  // 2000 bytes against the default limit of 1024, so the same text serves the declared-length and
  // the chunked refusal.
  const std::string big(2000, 'x');
  // 8 << 20 is 8388608 zero bytes. They compress to far less than the limit, so the declared
  // length passes and just the count of inflated bytes can refuse them, at the ceiling of 4194304.
  const std::string bomb = test::gzipped(std::string(8 << 20, '\0'));
  // An empty adjust leaves the default request as it is; error is the complete what() text, type
  // name included.
  struct Case {
    const char* name;
    test::HttpResponse answer;
    std::function<void(AuthApi::V3BlobRequest&)> adjust;
    std::string error;
  };
  const Case cases[] = {
      {"304", {.status = 304}, {}, "RuleBlobNotModified: 304 not modified — caller should reuse cache"},
      {"500 with a body, drained", test::HttpResponse::text(500, big), {}, httpError("V3 rule blob fetch failed")},
      {"302 is not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, {},
       httpError("V3 rule blob fetch failed")},
      {"206", {.status = 206, .body = kBlob}, {}, httpError("V3 rule blob fetch failed")},
      {"declared length above the limit", {.body = big}, {}, httpError("V3 rule blob exceeds size limit")},
      {"chunked body above the limit", {.body = big, .chunked = true}, {}, httpError("V3 rule blob exceeds size limit")},
      {"gzip that inflates past the limit", {.headers = {{"Content-Encoding", "gzip"}}, .body = bomb},
       [](AuthApi::V3BlobRequest& r) { r.limit = r.ceiling; },
       httpError("V3 rule blob exceeds size limit")},
      {"body digest", {.body = kBlob + "!"}, {}, httpError("V3 rule blob digest mismatch")},
      {"header digest", {.headers = {{"x-rlrb-sha256", std::string(64, 'a')}}, .body = kBlob}, {},
       httpError("V3 rule blob response digest mismatch")},
      {"header required and missing", {.body = kBlob},
       [](AuthApi::V3BlobRequest& r) { r.digestHeaderRequired = true; },
       httpError("V3 rule blob response digest missing")},
      {"named header differs from the expected header digest",
       {.headers = {{"x-lane-sha256", kDigest}}, .body = kBlob},
       [](AuthApi::V3BlobRequest& r) {
         // Spelled in another case than the served header, so the lookup has to ignore case to
         // reach the mismatch at all.
         r.digestHeader = "X-Lane-SHA256";
         // The served header equals the body's digest, yet the case must fail: once a header
         // digest is given, it replaces the body digest in that comparison.
         r.expectedHeaderDigest = std::string(64, 'b');
       },
       httpError("V3 rule blob response digest mismatch")},
      {"corrupt gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip at all"}, {},
       httpError("rule blob body: corrupt gzip stream")},
      {"truncated gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = test::gzipped(kBlob).substr(0, 12)}, {},
       httpError("rule blob body: truncated gzip stream")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    AuthApi::V3BlobRequest request = blobRequest();
    // Calling an empty std::function throws std::bad_function_call, hence the test first.
    if (c.adjust) c.adjust(request);
    EXPECT_EQ(fetchError(request), c.error);
  }
  // A followed redirect would have left a request for "/elsewhere" in this list.
  for (const auto& request : blobRequests()) EXPECT_EQ(request.path, "/blob");  // the 302 was not followed
}

TEST_F(V3BlobFetchTest, NotModifiedIsTheRuleBlobKind) {
  serve({.status = 304});
  // The table above compares texts; this pins the type, which callers need to catch in order to
  // reuse their cache.
  EXPECT_THROW(fetch(blobRequest()), RuleBlobNotModified);
}

TEST_F(V3BlobFetchTest, AnswersThatAreAccepted) {
  // As long as the default limit, so these rows fix the bound as inclusive, both for plain chunks
  // and for inflated bytes.
  const std::string exact(1024, 'e');
  struct Case {
    const char* name;
    test::HttpResponse answer;
    std::function<void(AuthApi::V3BlobRequest&)> adjust;
    std::string body;
  };
  const Case cases[] = {
      {"upper-case header digest with blanks", {.headers = {{"X-RLRB-SHA256", "  " + toUpperAscii(kDigest) + "\t"}}, .body = kBlob},
       {}, kBlob},
      {"exactly the limit, chunked", {.body = exact, .chunked = true},
       [&](AuthApi::V3BlobRequest& r) { r.expectedDigest = sha256Hex(exact); }, exact},
      {"gzip inflated, the inflated digest", {.headers = {{"Content-Encoding", "gzip"}}, .body = test::gzipped(kBlob)}, {},
       kBlob},
      {"gzip inflated to exactly the limit",
       {.headers = {{"Content-Encoding", "gzip"}}, .body = test::gzipped(exact), .chunked = true},
       [&](AuthApi::V3BlobRequest& r) { r.expectedDigest = sha256Hex(exact); }, exact},
      {"own header and header digest", {.headers = {{"x-lane-sha256", std::string(64, 'c')}}, .body = kBlob},
       [](AuthApi::V3BlobRequest& r) {
         r.digestHeader = "X-Lane-SHA256";
         // Differs from the digest of kBlob on purpose: body and header are each held against
         // their own expectation, and both must pass.
         r.expectedHeaderDigest = std::string(64, 'c');
         r.digestHeaderRequired = true;
       },
       kBlob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    AuthApi::V3BlobRequest request = blobRequest();
    // Runs after the defaults are set, so a row can replace the expected digest or the limit of an
    // otherwise valid request.
    if (c.adjust) c.adjust(request);
    EXPECT_EQ(bodyText(fetch(request)), c.body);
  }
}

TEST_F(V3BlobFetchTest, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Changes the signed-in state before the request is built, while adjust changes the request
    // itself.
    std::function<void()> arrange;
    std::function<void(AuthApi::V3BlobRequest&)> adjust;
    std::string error;
  };
  const Case cases[] = {
      {"limit 0", {}, [](AuthApi::V3BlobRequest& r) { r.limit = 0; }, httpError("invalid V3 blob size limit")},
      {"limit above the ceiling", {}, [](AuthApi::V3BlobRequest& r) { r.limit = r.ceiling + 1; },
       httpError("invalid V3 blob size limit")},
      {"limit above a raised ceiling", {},
       [](AuthApi::V3BlobRequest& r) {
         r.ceiling = 10485760;
         // One byte above the raised ceiling, which shows that the limit is compared with the
         // request's own ceiling and not with the default.
         r.limit = 10485761;
       },
       httpError("invalid V3 blob size limit")},
      {"another airport", {}, [](AuthApi::V3BlobRequest& r) { r.airportId = "AIRPORT_00000000000B"; },
       httpError("V3 blob request scope superseded")},
      {"signed in without a session token", [this] { signIn(std::nullopt); }, {},
       httpError("V3 blob request scope superseded")},
      {"no device id", [this] { test::waitFor(store().remove("device_id")); }, {},
       httpError("V3 blob request scope superseded")},
      {"a key without an id", [this] { holdKey(""); }, {}, httpError("V3 blob request scope superseded")},
  };
  // The origin would answer correctly, so a refusal can come only from the checks made before
  // sending.
  serve({.body = kBlob});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    AuthApi::V3BlobRequest request = blobRequest();
    if (c.adjust) c.adjust(request);
    EXPECT_EQ(fetchError(request), c.error);
    // The error text alone would not show when the refusal happened; an empty request list does.
    EXPECT_TRUE(blobRequests().empty());
    // Token, device id and key are restored after each case, whatever it changed, so no case
    // inherits the gap left by an earlier one.
    signIn(test::kTestToken);
    test::waitFor(store().write("device_id", test::kTestDeviceId));
    holdKey(test::kTestKeyId);
  }
  // The restored state must still download. Without this, a fixture that was broken from the start
  // would pass the scope rows above.
  EXPECT_EQ(bodyText(fetch(blobRequest())), kBlob);
}

// The scope moves while the body is on its way: the verified body is not handed out.
TEST_F(V3BlobFetchTest, ScopeThatMovesDuringTheDownloadSupersedesIt) {
  adoptOrigin();
  struct Case {
    const char* name;
    std::function<void()> move;
  };
  const Case cases[] = {
      {"sign-out", [this] { sessions.nextGeneration(); }},
      {"new bootstrap configuration adopted",
       [this] {
         auto document = test::validBootstrapDocument(originUrl());
         // Changes the document, so that the refresh adopts a new configuration and the generation
         // moves on.
         document["config"]["service_name"] = "Renamed Airport";
         origin.on("GET", "/api/v3/client/bootstrap", [document](const test::HttpRequest&) { return test::jsonAnswer(document); });
         test::waitFor(airports.refresh());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> gate;
    // The answer is held back until the promise is fulfilled, which leaves a window for moving the
    // scope during the request.
    serve({.headers = {{"x-rlrb-sha256", kDigest}}, .body = kBlob, .release = gate.get_future().share()});
    // The list of requests grows across the cases, so arrival is judged against the count before
    // this one.
    const std::size_t before = blobRequests().size();
    SharedTask<BinaryBodyResponse> running(AuthApi::fetchV3Blob(api, blobRequest()));
    // Once the request has arrived, the scope has been captured and has passed its first check.
    // Moving it earlier would test the refusal before sending instead.
    ASSERT_TRUE(test::waitUntil([&] { return blobRequests().size() > before; }));
    // Read before the move, since the configuration case expects exactly one step up from here.
    const std::int64_t generation = airports.configGeneration();
    c.move();
    // Must precede the wait below: the download cannot finish while the answer is still held back.
    gate.set_value();
    try {
      test::waitFor(running.get());
      ADD_FAILURE() << "the body was returned";
    } catch (const HttpException& e) {
      // The served body and header digest are both correct, so the second scope check is the one
      // thing left to refuse them.
      EXPECT_EQ(e.message(), "V3 blob request scope superseded");
    }
    if (std::string(c.name) != "sign-out") {
      // Confirms that the refresh really changed the configuration, so the refusal has the cause
      // the case names.
      EXPECT_EQ(airports.configGeneration(), generation + 1);
    }
  }
}

// A server that sends the head and part of the body, then nothing.
class StallingOrigin {
 public:
  explicit StallingOrigin(const test::TestCa& ca, bool sendHead)
      : server_(
            [this, sendHead](test::LoopbackConnection& c) {
              // Takes in the request up to the blank line that ends its headers; a GET has no body
              // to follow.
              c.readUntil("\r\n\r\n");
              // Promises 100 bytes and sends 10, so the client has a valid head and keeps waiting
              // for the other 90.
              if (sendHead) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
              // Set in both modes, also when nothing was written: it means that the request was
              // read and the stall begins.
              answered_ = true;
              try {
                // Keeps the connection open until the client ends it. An empty read or an
                // exception both count as that end, so the handler can return.
                while (!c.read().empty()) {
                }
              } catch (const std::exception&) {
              }
            },
            test::TlsServerOptions{.certificate = ca.issue()}) {}
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_.port()) + path; }
  bool answered() const { return answered_; }

 private:
  // Declared before server_, so it is initialised before the handler can run and destroyed after
  // the server. It is atomic because the test polls it while the handler writes it.
  std::atomic<bool> answered_ = false;
  test::LoopbackServer server_;
};

TEST_F(V3BlobFetchTest, TheWholeRequestEndsAfterThirtySeconds) {
  // The two rounds stall in different waits: with a head in reading the body, without one in
  // sending. Both must end at the same deadline.
  for (const bool head : {true, false}) {
    SCOPED_TRACE(head ? "body stalls after its head" : "no head");
    StallingOrigin stalling(ca, head);
    AuthApi::V3BlobRequest request = blobRequest();
    // Replaces the fixture's origin with the stalling one; the rest of the request stays valid.
    request.uri = stalling.url("/blob");
    SharedTask<BinaryBodyResponse> running(AuthApi::fetchV3Blob(api, request));
    // The clock may move only once the request is under way; otherwise the advance could fall
    // before the start time is taken, and the deadline would shift.
    ASSERT_TRUE(test::waitUntil([&] { return stalling.answered(); }));
    // One millisecond short of the budget: the request must still be running at 29999 ms and fail
    // at 30000 ms.
    clock.advance(29999ms);
    EXPECT_FALSE(running.isDone());
    clock.advance(1ms);
    try {
      test::waitFor(running.get());
      ADD_FAILURE() << "no deadline";
    } catch (const TimeoutException& e) {
      // The text names the full 30000 ms in both rounds, as the download reports its whole budget
      // and not the slice left to the wait that ran out.
      EXPECT_EQ(std::string(e.what()), "TimeoutException after 30000ms: V3 rule blob request deadline exceeded");
    }
  }
}

// A subscription blob is addressed by its digest under the V3 origin; a bad identity or airport
// never reaches the network.
TEST_F(V3BlobFetchTest, SubscriptionBlobByItsDigest) {
  adoptOrigin();
  // The origin knows just the lower-case path, while the call below passes the digest in upper
  // case and both arguments with blanks around them. The fetch succeeds only if they are
  // normalised first.
  serve({.body = kBlob}, "/api/v3/client/rules/subscription/" + kDigest + ".rlrb");
  const BinaryBodyResponse response = test::waitFor(
      AuthApi::fetchRuleSubscriptionBlob(api, " " + std::string(test::kTestAirportId) + " ", " " + toUpperAscii(kDigest) + " "));
  EXPECT_EQ(bodyText(response), kBlob);
  ASSERT_EQ(blobRequests().size(), 1u);

  struct Case {
    std::string airport;
    std::string digest;
    std::string error;
  };
  // The first digest has 63 characters. The second has 64 (three replaced, 61 kept), so its length
  // is right and its characters must be what refuses it. The last two rows keep the digest valid
  // and vary the airport.
  const Case cases[] = {
      {test::kTestAirportId, kDigest.substr(1), "invalid V3 subscription blob identity"},
      {test::kTestAirportId, "../" + kDigest.substr(3), "invalid V3 subscription blob identity"},
      {"", kDigest, "invalid V3 subscription airport identity"},
      {"ap/1", kDigest, "invalid V3 subscription airport identity"},
  };
  for (const Case& c : cases) {
    try {
      test::waitFor(AuthApi::fetchRuleSubscriptionBlob(api, c.airport, c.digest));
      ADD_FAILURE() << c.error;
    } catch (const HttpException& e) {
      EXPECT_EQ(std::string(e.what()), httpError(c.error));
    }
  }
  // Still the one request of the successful download, so none of the refused calls reached the
  // origin.
  EXPECT_EQ(blobRequests().size(), 1u);
}

}  // namespace
}  // namespace kq
