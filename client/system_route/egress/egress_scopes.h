#pragma once
// The scope under which this installation records egress state with the native core: digests of
// the signed-in account and the airport keyed with the device id, and the scope id over both. The
// same account and airport give other values on another installation, and the scope id changes
// with the account or the airport. Pure values; safe on any thread, except deriveEgressIdentity
// (UI thread: its sources are the account and device services).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace kq {

inline constexpr std::string_view kEgressAccountScopeLabel = "tessoran-egress-account-scope-v1";
inline constexpr std::string_view kEgressAirportScopeLabel = "tessoran-egress-airport-scope-v1";
inline constexpr std::string_view kEgressInstallationScopeLabel = "tessoran-egress-installation-scope-v1";

struct EgressIdentity {
  std::string deviceId;      // trimmed; the key of every scope digest
  std::string accountScope;  // 64 lower-case hex digits
  std::string airportScope;  // 64 lower-case hex digits
  std::string scopeId;       // "sha256:" + 64 lower-case hex digits
  bool operator==(const EgressIdentity&) const = default;
};

// Lower-case hex HMAC-SHA-256 under the trimmed device id of label, U+0000 and the trimmed value.
// ArgumentError "Invalid argument (value): scope cannot be empty" when either is blank.
std::string egressScopeDigest(std::string_view deviceId, std::string_view label, std::string_view value);
// "sha256:" + hex SHA-256 of "tessoran-egress-scope-v1", then each scope, each after a U+0000.
std::string egressScopeId(std::string_view accountScope, std::string_view airportScope,
                          std::string_view installationScope);
// The whole identity from its three inputs; throws as egressScopeDigest.
EgressIdentity makeEgressIdentity(std::string_view deviceId, std::string_view accountScopeDigest,
                                  std::string_view airportId);

// Where the identity's inputs come from. Until the account subsystem offers the account scope
// digest, an unset source means "no signed-in account", so no identity is derived.
struct EgressIdentitySources {
  std::function<std::optional<std::string>()> accountScopeDigest;  // none: no current account
  std::function<std::string()> airportId;                          // unset or blank: the default
  std::string defaultAirportId;                                    // empty: the built-in default
  std::function<QCoro::Task<std::string>()> deviceId;              // unset: no device id
};

// None without an account, without an airport id or without a device id; derived afresh on
// every call.
QCoro::Task<std::optional<EgressIdentity>> deriveEgressIdentity(EgressIdentitySources sources);

}  // namespace kq
