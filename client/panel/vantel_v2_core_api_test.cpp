/*
 * Drives fetchSubscription with two in-memory reads in place of the account API, and isActive with
 * a fake clock. Most cases pass through the helpers authApi, which wraps a fixed user document and
 * a callback for the subscription, and fetch, which runs the coroutine to its end. The cases pin
 * down which key wins, what counts as missing, and which failures come out or stay hidden. Tests
 * that expect an exception build the core themselves.
 */
#include "client/panel/vantel_v2_core_api.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Uses the second-choice key names for expiry, traffic, total and plan, so a test can add a
// first-choice key and see it win. The fractional plan_id shows truncation: 4.9 is read as 4.
const ordered_json kUser{{"plan_id", 4.9}, {"expired_at", 1800000000}, {"u", 10}, {"d", 20},
                         {"transfer_enable", 1000}, {"email", "a@b.c"}, {"plan_name", "Pro"}};

// "user.info" answers with the user data; "user.sub" answers with the document or throws.
CoreSubscriptionAuthApi authApi(ordered_json user, std::function<ordered_json()> sub, int* subReads = nullptr) {
  return {
      [user]() -> QCoro::Task<ordered_json> { co_return user; },
      [sub, subReads]() -> QCoro::Task<ordered_json> {
        // Counted before sub() runs, so a read that then throws is counted too.
        if (subReads) ++*subReads;
        co_return sub();
      },
  };
}

// The core holds the callbacks, and their coroutines use the captured values stored in them, so it
// has to outlive the task; waiting here ensures that before the local is destroyed.
CoreSubscriptionInfo fetch(CoreSubscriptionAuthApi api) {
  VantelV2CoreApi core(std::move(api));
  return test::waitFor(core.fetchSubscription());
}

TEST(VantelV2CoreApi, AccountFiguresComeFromTheFirstPresentKey) {
  const auto info = fetch(authApi(kUser, [] { return ordered_json::object(); }));
  EXPECT_EQ(info.planId, 4);
  EXPECT_EQ(info.expires, 1800000000);
  EXPECT_EQ(info.upload, 10);
  EXPECT_EQ(info.download, 20);
  EXPECT_EQ(info.total, 1000);
  EXPECT_EQ(info.email, "a@b.c");
  EXPECT_EQ(info.plan, "Pro");

  // Both spellings are now present: "expires" 5 beats "expired_at" 1800000000, and "plan" beats
  // "plan_name".
  ordered_json both = kUser;
  both["expires"] = 5;
  both["plan"] = "Basic";
  const auto first = fetch(authApi(both, [] { return ordered_json::object(); }));
  EXPECT_EQ(first.expires, 5);
  EXPECT_EQ(first.plan, "Basic");

  // Equality compares every member, so this also checks that the optional texts and the generation
  // stay unset.
  const auto empty = fetch(authApi(ordered_json::object(), [] { return ordered_json::object(); }));
  EXPECT_EQ(empty, CoreSubscriptionInfo{});
}

TEST(VantelV2CoreApi, ANumberFieldOfAnotherTypeFailsTheRead) {
  ordered_json user = kUser;
  // "upload" is looked up before "u", so the text "10" throws even though "u" still holds the
  // valid number 10.
  user["upload"] = "10";
  VantelV2CoreApi core(authApi(user, [] { return ordered_json::object(); }));
  EXPECT_THROW(test::waitFor(core.fetchSubscription()), FormatException);
}

TEST(VantelV2CoreApi, FailingSubscriptionReadKeepsTheAccountFigures) {
  int reads = 0;
  // The explicit return type is needed because the body only throws: it would otherwise be deduced
  // as void, which does not fit the callback's type.
  const auto info = fetch(authApi(
      kUser, []() -> ordered_json { throw SocketException("Connection refused"); }, &reads));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(info.total, 1000);
  EXPECT_EQ(info.kelvoraConfig, std::nullopt);
  EXPECT_EQ(info.h2Profiles, std::nullopt);
  EXPECT_EQ(info.tlsClientHelloSpecs, std::nullopt);
  EXPECT_EQ(info.entitlementGeneration, std::nullopt);
}

// One subscription document and what it should yield; an empty {} in an expected column means the
// field stays unset.
struct DocumentRow {
  const char* name;
  ordered_json sub;
  std::optional<std::string> kelvora, h2, tls;
  std::optional<std::int64_t> generation;
};

class CoreSubscriptionDocuments : public ::testing::TestWithParam<DocumentRow> {};

TEST_P(CoreSubscriptionDocuments, SubscriptionDocumentsAreNormalised) {
  const auto& row = GetParam();
  const ordered_json sub = row.sub;
  const auto info = fetch(authApi(kUser, [sub] { return sub; }));
  EXPECT_EQ(info.kelvoraConfig, row.kelvora);
  EXPECT_EQ(info.h2Profiles, row.h2);
  EXPECT_EQ(info.tlsClientHelloSpecs, row.tls);
  EXPECT_EQ(info.entitlementGeneration, row.generation);
}

// The key is chosen before its value is normalised: in h2EmptyObject the empty "h2_profiles"
// object wins, then becomes none, and the usable "h2Profiles" is not tried. For the generation, 0
// is kept, while -1 and 3.5 leave it unset without failing the fetch.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreSubscriptionDocuments,
    ::testing::Values(
        DocumentRow{"kelvoraObject", {{"kelvora", {{"a", 1}}}}, R"({"a":1})", {}, {}, {}},
        DocumentRow{"kelvoraBlank", {{"kelvora", "   "}}, {}, {}, {}, {}},
        DocumentRow{"kelvoraTrimmedLaterKey", {{"kelvora_config_json", " {\"b\":2} "}}, R"({"b":2})", {}, {}, {}},
        DocumentRow{"h2EmptyObject", {{"h2_profiles", ordered_json::object()}, {"h2Profiles", "[1]"}}, {}, {}, {}, {}},
        DocumentRow{"h2EmptyText", {{"h2_profiles", "{}"}}, {}, {}, {}, {}},
        DocumentRow{"h2CamelWhenSnakeAbsent", {{"h2Profiles", {{"p", 1}}}}, {}, R"({"p":1})", {}, {}},
        DocumentRow{"tlsBothSpellings", {{"tls_clienthello_specs", "x"}, {"tlsClientHelloSpecs", "y"}}, {}, {}, "x", {}},
        DocumentRow{"generationZero", {{"entitlement_generation", 0}}, {}, {}, {}, 0},
        DocumentRow{"generationNegative", {{"entitlement_generation", -1}}, {}, {}, {}, {}},
        DocumentRow{"generationFraction", {{"entitlement_generation", 3.5}}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VantelV2CoreApi, PanelFailureOfTheUserReadBecomesAnAccountFailureWithItsTraceId) {
  CoreSubscriptionAuthApi api{
      []() -> QCoro::Task<ordered_json> {
        auto failure = std::make_exception_ptr(
            EncryptedHttpException({.message = "expired", .code = 2002, .isBusinessError = true}));
        attachTraceIdToError(failure, "trace-1");
        std::rethrow_exception(failure);
        // Never reached, but a co_return makes the lambda a coroutine, so the failure arrives
        // through the awaited task and not straight from the call.
        co_return ordered_json{};
      },
      []() -> QCoro::Task<ordered_json> { co_return ordered_json::object(); }};
  VantelV2CoreApi core(std::move(api));
  try {
    test::waitFor(core.fetchSubscription());
    FAIL() << "no failure";
  } catch (const AuthApiException& e) {
    EXPECT_EQ(e.code(), 2002);
    EXPECT_EQ(e.message(), "expired");
    EXPECT_TRUE(e.businessResponse());
    // Still inside the handler, so the current exception is the converted AuthApiException; this
    // proves that the trace id moved over from the original failure.
    EXPECT_EQ(attachedTraceId(std::current_exception()), "trace-1");
  }

  // Only EncryptedHttpException is converted, so a socket failure of the user read keeps its type;
  // the same type thrown by the subscription read is swallowed in the test above.
  VantelV2CoreApi other(CoreSubscriptionAuthApi{
      []() -> QCoro::Task<ordered_json> {
        throw SocketException("reset");
        co_return ordered_json{};
      },
      []() -> QCoro::Task<ordered_json> { co_return ordered_json::object(); }});
  EXPECT_THROW(test::waitFor(other.fetchSubscription()), SocketException);
}

TEST(CoreSubscriptionInfo, ExpiryZeroIsActiveForeverAndOneSecondPastIsInactive) {
  test::FakeClock clock;
  // Now is 1000 s, compared as 1000000 ms. An expiry of 1000 gives the same figure and is already
  // inactive, because the comparison is strict; 1001 gives 1001000 and is active.
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  const auto expiringAt = [](std::int64_t expires) {
    CoreSubscriptionInfo info;
    info.expires = expires;
    return info;
  };
  EXPECT_TRUE(expiringAt(0).isActive(clock));
  EXPECT_FALSE(expiringAt(999).isActive(clock));
  EXPECT_FALSE(expiringAt(1000).isActive(clock));
  EXPECT_TRUE(expiringAt(1001).isActive(clock));
}

}  // namespace
}  // namespace kq
