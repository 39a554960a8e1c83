/*
 * Turns a device id, an account digest and an airport id into one scope id that belongs to this
 * installation. makeEgressIdentity computes three keyed digests and hashes them together;
 * deriveEgressIdentity gathers the inputs first and returns nothing when the account or device id
 * is missing. No state is kept between calls.
 */
#include "client/system_route/egress/egress_scopes.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

constexpr std::string_view kScopeIdLabel = "tessoran-egress-scope-v1";

std::string withSeparators(std::string_view first, std::initializer_list<std::string_view> rest) {
  std::string message(first);
  for (std::string_view part : rest) {
    // The U+0000 marks where each part starts: without it the parts "ab", "c" and "a", "bc" would
    // both join to "abc" and hash alike.
    message.push_back('\0');
    message.append(part);
  }
  return message;
}

}  // namespace

std::string egressScopeDigest(std::string_view deviceId, std::string_view label, std::string_view value) {
  const std::string_view key = trimView(deviceId);
  const std::string_view scoped = trimView(value);
  if (key.empty() || scoped.empty()) throw ArgumentError("Invalid argument (value): scope cannot be empty");
  return hexEncode(CryptoService::hmacSha256(toBytes(key), withSeparators(label, {scoped})));
}

std::string egressScopeId(std::string_view accountScope, std::string_view airportScope,
                          std::string_view installationScope) {
  return "sha256:" + sha256Hex(withSeparators(kScopeIdLabel, {accountScope, airportScope, installationScope}));
}

EgressIdentity makeEgressIdentity(std::string_view deviceId, std::string_view accountScopeDigest,
                                  std::string_view airportId) {
  EgressIdentity identity;
  identity.deviceId = trimmed(deviceId);
  identity.accountScope = egressScopeDigest(deviceId, kEgressAccountScopeLabel, accountScopeDigest);
  identity.airportScope = egressScopeDigest(deviceId, kEgressAirportScopeLabel, airportId);
  // Varies only with the device id, since label and value are fixed. It enters the scope id but is
  // not kept in the identity.
  const std::string installationScope = egressScopeDigest(deviceId, kEgressInstallationScopeLabel, "self");
  identity.scopeId = egressScopeId(identity.accountScope, identity.airportScope, installationScope);
  return identity;
}

QCoro::Task<std::optional<EgressIdentity>> deriveEgressIdentity(EgressIdentitySources sources) {
  std::optional<std::string> account;
  if (sources.accountScopeDigest) account = sources.accountScopeDigest();
  std::string airport = sources.airportId ? trimmed(sources.airportId()) : std::string();
  if (airport.empty()) {
    airport = trimmed(sources.defaultAirportId.empty() ? std::string(net_settings::kDefaultAirportId) : sources.defaultAirportId);
  }
  // Tested before the co_await, so the device id is not requested when there is no account.
  if (!account || trimView(*account).empty() || airport.empty() || !sources.deviceId) co_return std::nullopt;
  const std::string deviceId = trimmed(co_await sources.deviceId());
  // makeEgressIdentity would throw ArgumentError on a blank device id.
  if (deviceId.empty()) co_return std::nullopt;
  co_return makeEgressIdentity(deviceId, *account, airport);
}

}  // namespace kq
