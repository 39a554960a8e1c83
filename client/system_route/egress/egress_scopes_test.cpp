/*
 * Pins the scope digests to fixed hex values and checks when an identity is derived and when it is
 * withheld. The digest tests call the plain functions directly, while the derivation tests build
 * EgressIdentitySources from lambdas and run the coroutine through test::waitFor. Derived
 * identities are compared with makeEgressIdentity, so those tests cover the choice of inputs and
 * leave the digest bytes to the golden values.
 */
#include "client/system_route/egress/egress_scopes.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/net_settings.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Computed apart from this code (HMAC-SHA-256 and SHA-256 of the documented byte layouts): the
// core compares these values with what it stored, so they must never drift.
constexpr const char* kAccountScope = "c673fc4a933322dbfbbf877e746b401ca3ebeb342adce1938933880a7529a1c1";
constexpr const char* kAirportScope = "db494137894caa7a44bc98e86532a76304a692512a1e09680f36f81777be011c";
constexpr const char* kInstallationScope = "c267f151f7aac40a6d802d55e7131ea1ff4d87923e6750f9e3ad729a7610cbe2";
// Hashes the three constants above as hex text, so it has to be recomputed whenever one of them
// changes.
constexpr const char* kScopeId = "sha256:a15f0b81263e2e414319c2537bef25d656bf78864736b985529512e7a7d6b716";

TEST(EgressScopes, GoldenValuesOfEveryScope) {
  EXPECT_EQ(egressScopeDigest("device-1", kEgressAccountScopeLabel, "acct-digest"), kAccountScope);
  EXPECT_EQ(egressScopeDigest("device-1", kEgressInstallationScopeLabel, "self"), kInstallationScope);
  // Taking the constants as input checks the joining and hashing alone, whatever egressScopeDigest
  // returns.
  EXPECT_EQ(egressScopeId(kAccountScope, kAirportScope, kInstallationScope), kScopeId);
  // The airport digest has no direct check above; it is compared here as a field of the identity.
  EXPECT_EQ(makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1"),
            (EgressIdentity{"device-1", kAccountScope, kAirportScope, kScopeId}));
}

TEST(EgressScopes, SurroundingBlanksChangeNothing) {
  // The comparison includes the deviceId field, so the padded id must also be stored trimmed.
  EXPECT_EQ(makeEgressIdentity(" \tdevice-1\n", "  acct-digest ", "\tAIRPORT_0000000000B1  "),
            (EgressIdentity{"device-1", kAccountScope, kAirportScope, kScopeId}));
}

TEST(EgressScopes, AnotherInstallationAccountOrAirportGivesAnotherScopeId) {
  const EgressIdentity base = makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1");
  const EgressIdentity otherDevice = makeEgressIdentity("device-2", "acct-digest", "AIRPORT_0000000000B1");
  EXPECT_NE(otherDevice.scopeId, base.scopeId);
  // The account digest differs too, not just the id built from it, because the device id is the
  // HMAC key.
  EXPECT_NE(otherDevice.accountScope, base.accountScope);
  EXPECT_NE(makeEgressIdentity("device-1", "acct-other", "AIRPORT_0000000000B1").scopeId, base.scopeId);
  EXPECT_NE(makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B2").scopeId, base.scopeId);
  // The label separates the scopes: the same value under two labels never collides.
  EXPECT_NE(egressScopeDigest("device-1", kEgressAccountScopeLabel, "x"),
            egressScopeDigest("device-1", kEgressAirportScopeLabel, "x"));
}

TEST(EgressScopes, ABlankDeviceIdOrValueIsRefused) {
  // The first two pairs blank the key and the last two the value; both kinds must raise the same
  // message.
  for (auto [device, value] : {std::pair{"", "v"}, {"  ", "v"}, {"d", ""}, {"d", " \t "}}) {
    try {
      egressScopeDigest(device, kEgressAccountScopeLabel, value);
      // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // pairs still run.
      ADD_FAILURE() << "accepted [" << device << "] [" << value << "]";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.message(), "Invalid argument (value): scope cannot be empty");
    }
  }
}

// derived and deviceAsked are separate because a blank device id yields no identity although its
// source was called, whereas a missing account stops the derivation before that call.
struct DeriveCase {
  const char* name;
  std::optional<std::string> account;
  std::string airport;
  std::string device;
  bool derived;
  bool deviceAsked;
};

TEST(EgressScopes, DerivingTheIdentity) {
  const std::vector<DeriveCase> cases = {
      {"signed in", "acct-digest", "AIRPORT_0000000000B1", "device-1", true, true},
      {"no current account", std::nullopt, "AIRPORT_0000000000B1", "device-1", false, false},
      {"blank account digest", "  ", "AIRPORT_0000000000B1", "device-1", false, false},
      {"blank device id", "acct-digest", "AIRPORT_0000000000B1", " ", false, true},
  };
  for (const DeriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    EgressIdentitySources sources;
    sources.accountScopeDigest = [&] { return c.account; };
    sources.airportId = [&] { return c.airport; };
    // The lambdas capture the loop's locals by reference, which holds because waitFor returns the
    // result before the iteration ends.
    sources.deviceId = [&]() -> QCoro::Task<std::string> {
      asked = true;
      co_return c.device;
    };
    const std::optional<EgressIdentity> identity = test::waitFor(deriveEgressIdentity(sources));
    EXPECT_EQ(identity.has_value(), c.derived);
    // A failed EXPECT_EQ does not stop the test, so this guard keeps an empty optional from being
    // dereferenced.
    if (identity) {
      EXPECT_EQ(*identity, makeEgressIdentity(c.device, *c.account, c.airport));
    }
    EXPECT_EQ(asked, c.deviceAsked);
  }
}

TEST(EgressScopes, ABlankAirportIdFallsBackToTheDefault) {
  auto sourcesWith = [](std::function<std::string()> airport, std::string defaultAirport) {
    EgressIdentitySources sources;
    sources.accountScopeDigest = [] { return std::optional<std::string>("acct-digest"); };
    sources.airportId = std::move(airport);
    sources.defaultAirportId = std::move(defaultAirport);
    sources.deviceId = []() -> QCoro::Task<std::string> { co_return "device-1"; };
    return sources;
  };
  // A source that returns only a blank is trimmed to empty, so the caller's defaultAirportId is
  // used.
  EXPECT_EQ(test::waitFor(deriveEgressIdentity(sourcesWith([] { return std::string(" "); }, "AIRPORT_0000000000B1"))),
            makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1"));
  // Here {} makes an empty std::function, which must not be called, and the empty default leads on
  // to the built-in id.
  EXPECT_EQ(test::waitFor(deriveEgressIdentity(sourcesWith({}, ""))),
            makeEgressIdentity("device-1", "acct-digest", net_settings::kDefaultAirportId));
}

TEST(EgressScopes, UntilTheAccountServiceLandsNoIdentityIsDerived) {
  EgressIdentitySources sources;
  sources.deviceId = []() -> QCoro::Task<std::string> { co_return "device-1"; };
  // accountScopeDigest is left unset, so a usable device id alone is not enough.
  EXPECT_EQ(test::waitFor(deriveEgressIdentity(sources)), std::nullopt);
}

}  // namespace
}  // namespace kq
