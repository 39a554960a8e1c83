/*
 * Runs BootstrapClient against the servers of BootstrapPeers under a fake clock, and checks which
 * origin answers, which failure comes out and which servers were asked. The fetch tests queue
 * answers, fetch, and reduce the result to one string with outcome(), so success and failure
 * compare the same way. The budget test instead holds answers open and moves the clock by hand,
 * waiting for each expected request before the next step. The last tests cover origin filtering,
 * the contract request and the failure labels.
 */
#include "client/panel/bootstrap_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/bootstrap_document.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::HttpResponse;
using test::kTestAirportId;

// "<kind>" or "<kind>: <detail>" of a failed fetch, or "ok <origin>".
std::string outcome(BootstrapClient& client, const std::string& airportId = kTestAirportId) {
  try {
    return "ok " + test::waitFor(client.fetch(airportId)).origin;
  } catch (const ClientBootstrapException& e) {
    // The detail is added only when the failure carries one: "unavailable: http_503", but plain
    // "airportNotFound".
    return std::string(enumName(e.failure())) + (e.detail() ? ": " + *e.detail() : "");
  }
}

class BootstrapClientTest : public ::testing::Test {
 protected:
  explicit BootstrapClientTest(std::size_t origins = 2) : peers(origins, clock) {}
  // Declared before peers, whose constructor takes it, so the clock is built first and destroyed
  // last.
  test::FakeClock clock;
  test::BootstrapPeers peers;
};

struct AnswerRow {
  const char* name;
  HttpResponse answer;
  const char* expected;  // "ok" for a valid answer
};

class BootstrapClientAnswers : public ::testing::TestWithParam<AnswerRow> {};

HttpResponse withBody(std::string body, std::string contentType = "application/json", bool chunked = false) {
  return HttpResponse{.status = 200, .headers = {{"Content-Type", std::move(contentType)}}, .body = std::move(body),
                      .chunked = chunked};
}

// A valid document padded with blanks to exactly `size` bytes.
std::string documentOfSize(std::size_t size) {
  std::string text = test::validBootstrapDocument().dump();
  // Blanks after the closing brace are legal JSON, so only the size changes. The size must not be
  // below the document's own length, or the unsigned subtraction wraps.
  text.append(size - text.size(), ' ');
  return text;
}

// With a single origin the walk has nowhere to go on to, so even a transient failure such as 503
// comes out as the result.
TEST_P(BootstrapClientAnswers, AnswerOfTheOnlyOriginGivesItsOutcome) {
  test::FakeClock clock;
  test::BootstrapPeers peers(1, clock);
  peers.server(0).enqueue(GetParam().answer);
  BootstrapClient client(peers.transport(), clock);
  const std::string expected = GetParam().expected;
  // The table cannot know the server's origin, so a plain "ok" is completed with it here.
  EXPECT_EQ(outcome(client), expected == "ok" ? "ok " + peers.origin(0) : expected);
  const auto requests = peers.server(0).requests();
  // Exactly one request, so no answer made the client ask the same origin again. This asserts
  // because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v3/client/bootstrap");
  EXPECT_EQ(request.header("X-Airport-ID"), kTestAirportId);
}

// The 65536 and 65537 byte rows sit on both sides of kBootstrapMaxBytes. Their chunked twins
// announce no length up front, so the limit must also hold while the body is being read. In
// "not_utf8" the byte C3 opens a two-byte sequence that 28 cannot continue. "schema" names
// api_version because it is the first required root key. The row names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, BootstrapClientAnswers,
    ::testing::Values(
        AnswerRow{"valid", withBody(test::validBootstrapDocument().dump()), "ok"},
        AnswerRow{"charset_upper_case", withBody(test::validBootstrapDocument().dump(), "application/json; charset=UTF-8"), "ok"},
        AnswerRow{"redirect", HttpResponse{.status = 301, .headers = {{"Location", "https://127.0.0.1:1/"}}}, "redirectRefused"},
        AnswerRow{"forbidden", HttpResponse{.status = 403}, "airportInactive"},
        AnswerRow{"not_found", HttpResponse{.status = 404}, "airportNotFound"},
        AnswerRow{"rate_limited", HttpResponse{.status = 429}, "unavailable: http_429"},
        AnswerRow{"unavailable", HttpResponse{.status = 503}, "unavailable: http_503"},
        AnswerRow{"bad_request", HttpResponse{.status = 400}, "requestRejected: http_400"},
        AnswerRow{"text_json", withBody("{}", "text/json"), "malformedBody: content-type"},
        AnswerRow{"latin1", withBody("{}", "application/json; charset=latin-1"), "malformedBody: content-type"},
        AnswerRow{"no_content_type", HttpResponse{.status = 200, .body = "{}"}, "malformedBody: content-type"},
        AnswerRow{"not_json", withBody("{"), "malformedBody"},
        AnswerRow{"not_utf8", withBody("{\"a\":\"\xC3\x28\"}"), "malformedBody"},
        AnswerRow{"schema", withBody("{}"), "schemaInvalid: root.api_version.missing"},
        AnswerRow{"exactly_64k", withBody(documentOfSize(65536)), "ok"},
        AnswerRow{"exactly_64k_chunked", withBody(documentOfSize(65536), "application/json", true), "ok"},
        AnswerRow{"over_64k", withBody(documentOfSize(65537)), "responseTooLarge"},
        AnswerRow{"over_64k_chunked", withBody(documentOfSize(65537), "application/json", true), "responseTooLarge"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapClientTest, TransientFailureMovesToTheNextOrigin) {
  peers.server(0).enqueue({.status = 503});
  peers.server(1).enqueue(test::jsonAnswer(test::validBootstrapDocument()));
  BootstrapClient client(peers.transport(), clock);
  EXPECT_EQ(outcome(client), "ok " + peers.origin(1));
}

TEST_F(BootstrapClientTest, UnreachableOriginIsATransportFailureAndTheWalkGoesOn) {
  peers.server(1).enqueue(test::jsonAnswer(test::validBootstrapDocument()));
  BootstrapClient client(peers.transport({"https://127.0.0.1:1", peers.origin(1)}), clock);
  EXPECT_EQ(outcome(client), "ok " + peers.origin(1));

  // With no second origin to fall back on, the refused connection itself becomes the result. Only
  // the start is compared, which leaves the category label after the slash open.
  BootstrapClient alone(peers.transport({"https://127.0.0.1:1"}), clock);
  EXPECT_EQ(outcome(alone).rfind("transport: refused/", 0), 0u) << outcome(alone);
}

TEST_F(BootstrapClientTest, TerminalFailureStopsTheWalk) {
  peers.server(0).enqueue({.status = 404});
  BootstrapClient client(peers.transport(), clock);
  EXPECT_EQ(outcome(client), "airportNotFound");
  // This document has both a wrong version and missing keys. The presence of the root keys is
  // checked before their values, so the missing schema is reported and not the version.
  peers.server(0).enqueue(test::jsonAnswer({{"api_version", "v2"}}));
  EXPECT_EQ(outcome(client), "schemaInvalid: root.schema.missing");
  EXPECT_TRUE(peers.server(1).requests().empty());
}

TEST_F(BootstrapClientTest, InvalidScopeAndNoOriginFailBeforeAnyRequest) {
  BootstrapClient client(peers.transport(), clock);
  // In turn: empty, a space, a backslash, and 257 bytes against the limit of 256.
  for (const std::string& id : std::vector<std::string>{"", "AIRPORT 1", "AIRPORT\\1", std::string(257, 'A')})
    EXPECT_EQ(outcome(client, id), "invalidScope") << id;
  // One candidate is not https and the other has a path, so both are skipped and the list of
  // origins ends up empty.
  BootstrapClient none(peers.transport({"http://127.0.0.1:1", "https://a.example/path"}), clock);
  EXPECT_EQ(outcome(none), "noTrustedOrigin");
  EXPECT_TRUE(peers.server(0).requests().empty());
}

class BootstrapClientBudget : public BootstrapClientTest {
 protected:
  // Three origins are needed to spend the budget: two full caps of 8 s leave 4 s of the 20 s for
  // the third.
  BootstrapClientBudget() : BootstrapClientTest(3) {}
  // This body runs before the base class destroys peers, so the held answers are released while
  // their servers still exist, even when an assertion ends the test early.
  ~BootstrapClientBudget() override { gate.set_value(); }
  std::promise<void> gate;
};

TEST_F(BootstrapClientBudget, TheEightSecondCapMovesOnTheSpentBudgetStops) {
  // Every answer hangs but the second origin's second one, so the first attempt and its race over
  // the other origins hang until the cap ends them.
  const auto hang = gate.get_future().share();
  const auto hanging = [hang](const test::HttpRequest&) { return HttpResponse{.release = hang}; };
  // Counts across both fetches. The first request comes from the race, the second is this origin's
  // own attempt and succeeds, and later ones hang again.
  std::atomic<int> secondAsked{0};
  peers.server(0).on("GET", "/api/v3/client/bootstrap", hanging);
  peers.server(1).on("GET", "/api/v3/client/bootstrap", [&secondAsked, hanging](const test::HttpRequest& r) {
    return ++secondAsked == 2 ? test::jsonAnswer(test::validBootstrapDocument()) : hanging(r);
  });
  peers.server(2).on("GET", "/api/v3/client/bootstrap", hanging);
  // Waits until server i has seen n requests in total. The clock may move only after that, or an
  // attempt that has not started yet would begin its time-out from the later time.
  const auto asked = [&](std::size_t i, std::size_t n) {
    return test::waitUntil([&] { return peers.server(i).requests().size() == n; });
  };
  BootstrapClient client(peers.transport(), clock);
  auto task = client.fetch(kTestAirportId);
  ASSERT_TRUE(asked(0, 1));
  clock.advance(std::chrono::seconds(1));  // the race's second attempt; two in flight hold back the third
  ASSERT_TRUE(asked(1, 1));
  // Now 8 s after the start, the cap ends the first attempt and the second origin gets its own
  // turn.
  clock.advance(std::chrono::seconds(7));
  EXPECT_EQ(test::waitFor(std::move(task)).origin, peers.origin(1));

  // 8 s + 8 s capped, then the third origin gets the remaining 4 s and its time-out ends the bootstrap.
  auto spent = client.fetch(kTestAirportId);
  struct Step {
    std::chrono::seconds advance;
    std::size_t server;
    std::size_t asked;
  };
  // Request counts carry on from the first fetch, which left 1, 2 and 0. Origin 0 is asked at 0 s,
  // the race reaches origin 1 at 1 s, and origin 1 has its own turn at 8 s. The race reaches
  // origin 0 at 9 s, origin 2 has its turn at 16 s, and its race asks origin 0 at 17 s.
  const Step steps[] = {{std::chrono::seconds(0), 0, 2}, {std::chrono::seconds(1), 1, 3},
                        {std::chrono::seconds(7), 1, 4}, {std::chrono::seconds(1), 0, 3},
                        {std::chrono::seconds(7), 2, 1}, {std::chrono::seconds(1), 0, 4}};
  for (const Step& step : steps) {
    clock.advance(step.advance);
    ASSERT_TRUE(asked(step.server, step.asked)) << "origin " << step.server << " asked " << step.asked << " times";
  }
  // The steps add up to 17 s, so this reaches the 20 s budget, before the third attempt's own 8 s
  // cap would end at 24 s.
  clock.advance(std::chrono::seconds(3));
  try {
    test::waitFor(std::move(spent));
    ADD_FAILURE() << "the spent budget must fail";
  } catch (const ClientBootstrapException& e) {
    EXPECT_EQ(e.failure(), ClientBootstrapFailure::timeout);
  }
}

TEST_F(BootstrapClientTest, TrustedOriginsAreNormalisedDeduplicatedAndCapped) {
  std::vector<std::string> candidates = {"https://A.example/", "ftp://b.example", "https://a.example:443",
                                         "https://c.example/path", "https://d.example:8443"};
  EXPECT_EQ(BootstrapClient::trustedOriginsOf(candidates),
            (std::vector<std::string>{"https://a.example", "https://d.example:8443"}));
  std::vector<std::string> many;
  // Candidates h0 to h63 fill the 64 places and the last six are dropped.
  for (int i = 0; i < 70; ++i) many.push_back("https://h" + std::to_string(i) + ".example");
  const auto capped = BootstrapClient::trustedOriginsOf(many);
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped.back(), "https://h63.example");
}

TEST_F(BootstrapClientTest, ContractComesFromATrustedOriginOnly) {
  const ordered_json contract{{"schema", "provider-v3-contract@1"}};
  peers.server(0).on("GET", "/api/v3/client/contract",
                     [&](const test::HttpRequest&) { return test::jsonAnswer({{"code", 0}, {"data", contract}}); });
  BootstrapClient client(peers.transport({peers.origin(0)}), clock);
  EXPECT_EQ(test::waitFor(client.fetchContract(peers.origin(0), kTestAirportId)), contract);
  EXPECT_EQ(peers.server(0).requests().at(0).header("X-Airport-ID"), kTestAirportId);
  // The second server is running but is not among this client's origins, so the request list below
  // would show it if it had been asked.
  EXPECT_EQ(test::waitFor(client.fetchContract(peers.origin(1), kTestAirportId)), std::nullopt);
  EXPECT_TRUE(peers.server(1).requests().empty());

  BootstrapClient failing(peers.transport({peers.origin(1)}), clock);
  // A server error gives none, not an exception.
  peers.server(1).enqueue({.status = 500});
  EXPECT_EQ(test::waitFor(failing.fetchContract(peers.origin(1), kTestAirportId)), std::nullopt);
}

TEST(BootstrapClientFailures, TransportDetailNamesKindAndCategory) {
  // The two SocketException cases differ only in their message, so the kind must come from the
  // text.
  EXPECT_EQ(transportFailureDetail(std::make_exception_ptr(SocketException("Connection refused"))).rfind("refused/", 0), 0u);
  EXPECT_EQ(transportFailureDetail(std::make_exception_ptr(CertificateException("bad certificate"))).rfind("cert/", 0), 0u);
  EXPECT_EQ(transportFailureDetail(std::make_exception_ptr(std::runtime_error("odd"))).rfind("other/", 0), 0u);
  EXPECT_EQ(transportFailureDetail(std::make_exception_ptr(SocketException("Network is unreachable"))).rfind("offline/", 0),
            0u);
}

}  // namespace
}  // namespace kq
