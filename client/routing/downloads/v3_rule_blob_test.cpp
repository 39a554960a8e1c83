// The V3 blob request pieces, and the routing pack's request against a TLS loopback origin that the
// airport service adopted through a real bootstrap.
#include "client/routing/downloads/v3_rule_blob.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/routing/downloads/testing/rule_blob_fixture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Mode = ClientBootstrapTransportMode;

// Gives the URL or the error message as one string, so that a single table column can hold either
// outcome. Another type of exception escapes and fails the test.
std::string uriError(std::optional<Mode> mode, std::optional<std::string> origin) {
  try {
    return V3RuleBlob::requestUri(mode, origin, {"api"});
  } catch (const HttpException& e) {
    return e.message();
  }
}

TEST(V3RuleBlobUri, OnlyABareHttpsOriginIsUsable) {
  struct Case {
    std::optional<Mode> mode;
    std::optional<std::string> origin;
    std::string result;
  };
  // The accepted rows also fix the form of the result: scheme and host in lower case, the port
  // kept, an IPv6 host still in its brackets. The legacy row has a usable origin, so the mode
  // alone causes its refusal.
  const Case cases[] = {
      {Mode::v3Required, "https://api.example", "https://api.example/api"},
      {Mode::v3Required, "https://API.Example/", "https://api.example/api"},
      {Mode::v3Required, "HTTPS://api.example:8443", "https://api.example:8443/api"},
      {Mode::v3Required, "https://[::1]:9", "https://[::1]:9/api"},
      {Mode::v3Required, "https://api.example/api", "V3 blob origin unavailable"},
      {Mode::v3Required, "http://api.example", "V3 blob origin unavailable"},
      {Mode::v3Required, "https://api.example/?a=1", "V3 blob origin unavailable"},
      {Mode::v3Required, "https://api.example/#top", "V3 blob origin unavailable"},
      {Mode::v3Required, "https://user@api.example", "V3 blob origin unavailable"},
      {Mode::v3Required, "https:///", "V3 blob origin unavailable"},
      {Mode::v3Required, "not a url", "V3 blob origin unavailable"},
      {Mode::v3Required, "", "V3 blob origin unavailable"},
      {Mode::v3Required, std::nullopt, "V3 blob origin unavailable"},
      {Mode::legacy, "https://api.example", "V3 blob requested in legacy bootstrap mode"},
  };
  for (const auto& c : cases) {
    // Tells an absent origin from an empty one when a row fails.
    SCOPED_TRACE(c.origin.value_or("(none)"));
    EXPECT_EQ(uriError(c.mode, c.origin), c.result);
  }
}

TEST(V3RuleBlobUri, EachSegmentIsOnePathSegment) {
  // The slash inside "x/y" must not open a new path level, and the two UTF-8 bytes of the accented
  // letter are encoded one by one. The last segment holds the four unreserved marks, which stay as
  // they are.
  EXPECT_EQ(V3RuleBlob::requestUri(Mode::v3Required, "https://api.example",
                                   {"api", "v3", "a b", "x/y", "caf\xC3\xA9", "v1.0~_-.rlrb"}),
            "https://api.example/api/v3/a%20b/x%2Fy/caf%C3%A9/v1.0~_-.rlrb");
}

TEST(V3RuleBlobUri, IdentityAndDigestPatterns) {
  EXPECT_TRUE(V3RuleBlob::isIdentity("AIRPORT_00000000000A"));
  EXPECT_TRUE(V3RuleBlob::isIdentity("v1.2-rc~3"));
  // Text that is already percent-encoded fails because of its "%". The trailing newline must fail
  // too, although "$" in some regex engines would match just before it.
  for (const char* bad : {"", "a b", "a/b", "a%2F", "é", "a\n"}) EXPECT_FALSE(V3RuleBlob::isIdentity(bad)) << bad;
  EXPECT_TRUE(V3RuleBlob::isDigest(std::string(64, 'f')));
  // Upper case is refused here, so a caller that accepts it has to lower the digest before this
  // check.
  EXPECT_FALSE(V3RuleBlob::isDigest(std::string(64, 'F')));
  EXPECT_FALSE(V3RuleBlob::isDigest(std::string(63, 'a')));
  EXPECT_FALSE(V3RuleBlob::isDigest(std::string(64, 'g')));
}

// Each test gets its own fixture, with a fresh origin, clock and stores, so a test may change them
// without putting them back.
class V3RuleBlobTest : public ::testing::Test, protected test::RuleBlobFixture {};

TEST_F(V3RuleBlobTest, UriIsUnderTheAdoptedOrigin) {
  // Until a bootstrap is adopted there is no trusted origin to build on.
  EXPECT_THROW(V3RuleBlob::requestUri(api, {"api"}), HttpException) << "no configuration yet";
  adoptOrigin();
  EXPECT_EQ(V3RuleBlob::requestUri(api, {"api", "v3"}), originUrl() + "/api/v3");
  // The origin is still adopted, so the refusal comes from the mode, which is tested before the
  // origin.
  api.mode = Mode::legacy;
  EXPECT_EQ(uriError(api.mode, airports.trustedApiOrigin()), "V3 blob requested in legacy bootstrap mode");
}

TEST_F(V3RuleBlobTest, ScopeHoldsOnlyWhileNothingMoved) {
  const std::string airport = test::kTestAirportId;
  // Turns the outcome into text: "current" when checkScope returns, otherwise its message. The
  // device, key and token can be made up, as checkScope only asks that they are not empty.
  const auto check = [&](const std::string& airportId, std::int64_t config, const std::string& device,
                         std::int64_t login, const std::string& key, const std::string& token) {
    try {
      V3RuleBlob::checkScope(api, airportId, config, device, login, key, token);
      return std::string("current");
    } catch (const HttpException& e) {
      return e.message();
    }
  };
  const std::int64_t config = airports.configGeneration();
  const std::int64_t login = sessions.generation();
  const std::string superseded = "V3 blob request scope superseded";
  EXPECT_EQ(check(airport, config, "d", login, "k", "t"), "current");
  EXPECT_EQ(check("AIRPORT_00000000000B", config, "d", login, "k", "t"), superseded);
  // Generations are compared for equality, so a captured value ahead of the live one is refused as
  // well.
  EXPECT_EQ(check(airport, config + 1, "d", login, "k", "t"), superseded);
  EXPECT_EQ(check(airport, config, "", login, "k", "t"), superseded);
  EXPECT_EQ(check(airport, config, "d", login, "", "t"), superseded);
  EXPECT_EQ(check(airport, config, "d", login, "k", ""), superseded);
  // Makes the captured login generation stale. The last check passes with a newly read one, which
  // shows that nothing else had moved.
  sessions.nextGeneration();
  EXPECT_EQ(check(airport, config, "d", login, "k", "t"), superseded);
  EXPECT_EQ(check(airport, config, "d", sessions.generation(), "k", "t"), "current");
}

TEST_F(V3RuleBlobTest, BudgetIsThirtySecondsFromTheStart) {
  // The fake clock is moved by hand, so the edge can be hit exactly: 29999 ms leaves 1 ms, and one
  // more leaves zero, which already throws.
  const auto started = clock.monotonicNow();
  EXPECT_EQ(V3RuleBlob::remainingBudget(api, started), 30000ms);
  clock.advance(29999ms);
  EXPECT_EQ(V3RuleBlob::remainingBudget(api, started), 1ms);
  clock.advance(1ms);
  try {
    V3RuleBlob::remainingBudget(api, started);
    ADD_FAILURE() << "no deadline";
  } catch (const TimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "TimeoutException after 30000ms: V3 rule blob request deadline exceeded");
  }
}

// --- the routing pack's request ---

const std::string kPack = "RLRB\x02 the airport's pack";
// Must stay below kPack: within one source file such globals are initialised in order of
// definition, and the digest needs the finished text.
const std::string kPackDigest = sha256Hex(kPack);

class RoutingBlobTest : public V3RuleBlobTest {
 protected:
  // Runs after the fixture's members are built, so the origin is there to serve the bootstrap. If
  // an assertion in adoptOrigin fails, gtest does not run the test body.
  RoutingBlobTest() { adoptOrigin(); }
  std::string packPath(const std::string& version = "v7") {
    // The file name carries only the first 32 of the digest's 64 digits.
    return std::string("/api/v3/client/rules/routing/") + test::kTestAirportId + "/" + version + "." +
           kPackDigest.substr(0, 32) + ".rlrb";
  }
  // Returns what(), which puts the exception type before the message, so the expectations check
  // both. A fetch that succeeds gives "no error" and so fails the comparison.
  std::string fetchError(std::string airport, std::string sha, std::string version) {
    try {
      test::waitFor(V3RuleBlob::fetchRoutingBlob(api, std::move(airport), std::nullopt, std::move(sha), std::move(version)));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(RoutingBlobTest, FetchesThePackByItsIdentity) {
  origin.on("GET", packPath(), [](const test::HttpRequest&) {
    return test::HttpResponse{.headers = {{"x-rlrb-sha256", kPackDigest}, {"etag", "\"p1\""}}, .body = kPack};
  });
  // Blanks around the identity and an upper-case digest are accepted.
  const BinaryBodyResponse response = test::waitFor(V3RuleBlob::fetchRoutingBlob(
      api, std::string(" ") + test::kTestAirportId + " ", "\"p0\"", " " + toUpperAscii(kPackDigest) + " ", " v7 "));
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), kPack);
  EXPECT_EQ(response.digest, kPackDigest);
  EXPECT_EQ(response.etag, "\"p1\"");
  const auto requests = blobRequests();
  // Stops the test here if the count is wrong, since requests[0] is read next. The bootstrap
  // requests made by adoptOrigin are already filtered out.
  ASSERT_EQ(requests.size(), 1u);
  // The path is built from the clean identity, so it matches only if the blanks were trimmed and
  // the digest lowered before the URL was made.
  EXPECT_EQ(requests[0].path, packPath());
  EXPECT_EQ(requests[0].header("X-Airport-ID"), test::kTestAirportId);
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"p0\"");

  // A 304 answer reaches the caller as an exception of its own rather than as a response with an
  // empty body.
  origin.on("GET", packPath(), [](const test::HttpRequest&) { return test::HttpResponse{.status = 304}; });
  EXPECT_THROW(test::waitFor(V3RuleBlob::fetchRoutingBlob(api, test::kTestAirportId, "\"p1\"", kPackDigest, "v7")),
               RuleBlobNotModified);
}

TEST_F(RoutingBlobTest, BadIdentityIsRefusedBeforeAnyRequest) {
  const std::string invalid = "HttpException: invalid V3 routing blob identity";
  const std::string airport = test::kTestAirportId;
  struct Case {
    const char* name;
    std::string airport, sha, version;
  };
  // Each row breaks one part and keeps the others valid. The blank version counts as empty because
  // blanks are trimmed first. The upper-case digest fails for its 63 digits, not its case, which
  // the fetch test above accepts; the one ending in "g" has the right length, so only that digit
  // is wrong.
  const Case cases[] = {
      {"version with a slash", airport, kPackDigest, "v1/2"},
      {"version with a space", airport, kPackDigest, "v 1"},
      {"empty version", airport, kPackDigest, "  "},
      {"empty airport", "", kPackDigest, "v7"},
      {"airport with a dot-dot path", "../x", kPackDigest, "v7"},
      {"upper-case digest, 63 digits", airport, toUpperAscii(kPackDigest.substr(1)), "v7"},
      {"digest with a non-hex digit", airport, std::string(63, 'a') + "g", "v7"},
      {"empty digest", airport, "", "v7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetchError(c.airport, c.sha, c.version), invalid);
  }
  // Shows that the refusals came before anything was sent to the blob paths.
  EXPECT_TRUE(blobRequests().empty());
}

TEST_F(RoutingBlobTest, ThePackLimitAndDigestApply) {
  // One byte over the limit: 4 * 1024 * 1024 is 4194304.
  const std::string big(4194305, 'p');
  const std::string bigDigest = sha256Hex(big);
  const std::string bigPath = std::string("/api/v3/client/rules/routing/") + test::kTestAirportId + "/v8." +
                              bigDigest.substr(0, 32) + ".rlrb";
  // A chunked answer has no Content-Length, so the excess can only be noticed by counting the
  // bytes as they arrive.
  origin.on("GET", bigPath, [big](const test::HttpRequest&) { return test::HttpResponse{.body = big, .chunked = true}; });
  EXPECT_EQ(fetchError(test::kTestAirportId, bigDigest, "v8"), "HttpException: V3 rule blob exceeds size limit");

  // The body is the right pack and only the header names another digest, so a matching body alone
  // is not enough.
  origin.on("GET", packPath(), [](const test::HttpRequest&) {
    return test::HttpResponse{.headers = {{"x-rlrb-sha256", std::string(64, '0')}}, .body = kPack};
  });
  EXPECT_EQ(fetchError(test::kTestAirportId, kPackDigest, "v7"), "HttpException: V3 rule blob response digest mismatch");
}

}  // namespace
}  // namespace kq
