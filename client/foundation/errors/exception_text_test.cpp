/*
 * Fixes the exact text of the application's exceptions and records, since classifiers match
 * phrases against failure texts and a reworded message could change how a failure is sorted. The
 * first test compares a table of finished texts with literals. The next two send values through
 * exception_ptr, as a caught failure would travel, and check the text and type name that come
 * back. The last one checks that record equality and hashing agree with each other.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/records/core_records.h"
#include "client/foundation/records/device_records.h"
#include "client/foundation/records/route_records.h"

namespace kq {
namespace {

// Carries an OsError, so the RhttpNetworkException case built from it prints errno=111 outside and
// the full socket text after the colon. The neighbouring case has a SocketException without an
// OsError and prints errno=null.
SocketException refused() { return SocketException("Connection refused", OsError{111, "Connection refused"}); }

// Several pairs show how optional parts print. HubrinHttpError leaves out the bracketed status
// when there is none, HardwareIdentity drops a missing sync but prints a missing kek as "-", and
// LaneRuleSetCapability omits its fourth field when that is empty. SubscriptionAccessException
// prints the wire text of its reason, whereas RuleBlobFailure and ClientBootstrapException print
// the value name. AsyncError shows only the wrapped error's text, here that of the 5 ms timeout.
TEST(ExceptionText, EveryTypePrintsItsFixedForm) {
  // Each text is produced by toString while the array is being initialised, so the loop below
  // compares finished strings and needs no common base type for exceptions and records.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {WindowsWinInetException("WinInet proxy read unavailable").toString(),
       "WindowsWinInetException: WinInet proxy read unavailable"},
      {WindowsWinInetWriteException("x").toString(), "WindowsWinInetWriteException: x"},
      {WindowsRegistryException("RegSetValueExW ProxyEnable failed", 5).toString(),
       "WindowsRegistryException(5): RegSetValueExW ProxyEnable failed"},
      {WindowsCertStoreException("no store").toString(), "WindowsCertStoreException: no store"},
      {RoutingRulesBinaryDecodeException("bad magic").toString(), "RoutingRulesBinaryDecodeException: bad magic"},
      {BundleException("x").toString(), "BundleException: x"},
      {TransactionalEgressException("not_armed").toString(), "Transactional egress management error: not_armed"},
      {RuleSubscriptionException(409, "conflict").toString(), "RuleSubscriptionException(409): conflict"},
      {EncryptedHttpException(2001, "认证失败: x").toString(), "EncryptedHttpException(2001): 认证失败: x"},
      {ChainProxyError("chain_exit_unavailable", "gone").toString(), "chain_exit_unavailable: gone"},
      {HostLookupFailed("timeout").toString(), "HostLookupFailed(timeout)"},
      {ClientBootstrapException(ClientBootstrapFailure::scopeMismatch).toString(),
       "ClientBootstrapException(scopeMismatch)"},
      {ClientBootstrapException(ClientBootstrapFailure::timeout, "2 origins").toString(),
       "ClientBootstrapException(timeout: 2 origins)"},
      {AirportBootstrapUnsupportedException(AirportConfigError::transportModeInvalid, "transport_mode").toString(),
       "AirportBootstrapUnsupportedException(transport_mode)"},
      {ProviderV3ContractIncompatibility("provider_v3_response_too_large").toString(),
       "ProviderV3ContractIncompatibility(provider_v3_response_too_large)"},
      {ProviderV3ContractIncompatibility("provider_v3_response_validator_unavailable", "core_signature_unverifiable")
           .toString(),
       "ProviderV3ContractIncompatibility(provider_v3_response_validator_unavailable; core_signature_unverifiable)"},
      {RhttpNetworkException("1.2.3.4:443", "CONNECT", refused(), false).toString(),
       "RhttpNetworkException(CONNECT 1.2.3.4:443, errno=111, transient=false): SocketException: Connection refused "
       "(OS Error: Connection refused, errno = 111)"},
      {RhttpNetworkException("h:443", "CONNECT", SocketException("Failed host lookup: 'h'"), true).toString(),
       "RhttpNetworkException(CONNECT h:443, errno=null, transient=true): SocketException: Failed host lookup: 'h'"},
      {RoutingRegexCapabilityException("routing_regex_budget_exceeded", 7, "kernel", "final_guard").toString(),
       "routing_regex_budget_exceeded: 7 regexp rule(s) exceed the kernel regex budget (gate=kernel, "
       "source=final_guard). The airport block rules or a rule subscription carry too many regexp:, DOMAIN-REGEX, or "
       "wildcard rules."},
      {RoutingRegexCapabilityException("routing_regex_unsupported", 3, "g", "server_block").toString(),
       "routing_regex_unsupported: the active kernel did not advertise regular-expression routing support for 3 "
       "rule(s). Update the app runtime or remove regexp:, DOMAIN-REGEX, and wildcard domain rules."},
      {SubscriptionAccessException(SubscriptionAccessReason::expired).toString(), "subscription_expired"},
      {SubscriptionAccessException(SubscriptionAccessReason::quotaExceeded).toString(), "subscription_quota_exceeded"},
      {HubrinHttpError(502, "bad gateway").toString(), "HubrinFailure(hubrin HTTP error [502]: bad gateway)"},
      {HubrinHttpError(std::nullopt, "oops").toString(), "HubrinFailure(hubrin HTTP error: oops)"},
      {HubrinNotRunning("client not started; call start() first").toString(),
       "HubrinFailure(hubrin daemon not running: client not started; call start() first)"},
      {HubrinUnavailable().toString(), "HubrinFailure(embedded hubrin capability missing)"},
      {RuleBlobFailure(RuleBlobFailureKind::integrity).toString(), "RuleBlobFailure(integrity)"},
      {TransactionalEgressReplayException("switch", nullptr).toString(), "transactional_egress_host_replay_failed"},
      {WindowsTunRequiresAdminException().toString(),
       "WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; current process is "
       "asInvoker"},
      {WindowsTunArm64UnsupportedException().toString(),
       "WindowsTunArm64UnsupportedException: TUN mode is not supported on Windows ARM64 (wintun.dll is amd64-only and "
       "its kernel-mode driver cannot be emulated)"},
      {PendingLogoutRevocationException().toString(),
       "PendingLogoutRevocationException: a sign-out has not reached the server"},
      {SessionRenewalAccountMismatch().toString(), "SessionRenewalAccountMismatch"},
      {ApiRealityRequestUncertain().toString(), "ApiRealityRequestUncertain"},
      {HttpRequestUncertainException().toString(), "HTTP request may have been sent; its outcome is unknown"},
      {RequestScopeSupersededException().toString(),
       "Authenticated request discarded because its account or airport changed."},
      {UserDataSupersededException().toString(), "Authenticated response discarded because the user session changed."},
      {SubscriptionFetchSupersededException().toString(),
       "Subscription response discarded because its cache generation changed."},
      {RuleSubscriptionScopeSupersededException().toString(),
       "Rule subscription operation discarded because its account or airport changed."},
      {StartupStepTimeout().toString(), "Startup environment initialization exceeded 20000ms"},
      {AirportInvalidException().toString(), "无效的机场编号"},
      {AirportDisabledException().toString(), "机场服务已暂停"},
      {ApiRealityFallbackDisabledException().toString(),
       "SocketException: REALITY API unavailable; HTTPS fallback disabled"},
      {RuleBlobNotModified().toString(), "RuleBlobNotModified: 304 not modified — caller should reuse cache"},
      {AsyncError(std::make_exception_ptr(TimeoutException(std::chrono::milliseconds(5)))).toString(),
       "TimeoutException after 5ms: Future not completed"},
      // records
      {NativeCoreLoadFailure{NativeCoreLoadStage::libraryMissing, std::nullopt}.toString(),
       "NativeCoreLoadFailure(core_library_missing)"},
      {NativeCoreLoadFailure{NativeCoreLoadStage::requiredSymbolMissing, "dravi_start"}.toString(),
       "NativeCoreLoadFailure(core_required_symbol_missing:dravi_start)"},
      {HardwareIdentity{HardwareIdStatus::ok, "machine-id", "d", std::nullopt, std::nullopt, 12}.toString(),
       "HardwareIdentity(ok, via=machine-id, detail=d, kek=-, 12ms)"},
      {HardwareIdentity{HardwareIdStatus::failed, "v", "d", "s", "k", 3}.toString(),
       "HardwareIdentity(failed, via=v, detail=d, sync=s, kek=k, 3ms)"},
      {HardwareIdRead{HardwareIdStatus::absent, "none"}.toString(), "HardwareIdRead(absent, none)"},
      {DeviceIdMigrationRun{"done", DeviceIdMigrationAction::commit}.toString(), "DeviceIdMigrationRun(done)"},
      {LaneRuleSetCapability{2, 1, true, std::nullopt}.toString(),
       "LaneRuleSetCapability(engine=2, status=1, relief=true)"},
      {LaneIpRuleSetCapability{1, 500}.toString(), "LaneIpRuleSetCapability(version=1, max=500)"},
      {LaneSplitCapability{3, "proxy"}.toString(), "LaneSplitCapability(schema=1, abi=3, installedProxyTag=proxy)"},
      {EntryCandidate{"e.example", 443, 2, false}.toString(), "EntryCandidate(e.example:443,p=2)"},
      {EntryCandidate{"e.example", 443, 2, true}.toString(), "EntryCandidate(e.example:443,p=2,canary)"},
      {RoutingEntry{RoutingEntryKind::skipRuleSet, "geosite:cn"}.toString(), "skipRuleSet(geosite:cn)"},
      {TunnelProbeOutcome{TunnelProbeResult::ok, "", 5}.toString(), "ok"},
      {TunnelProbeOutcome{TunnelProbeResult::failed, "status_503", 5}.toString(), "failed_status_503"},
      {TunnelProbeOutcome{TunnelProbeResult::unavailable, "no_port", 0}.toString(), "unavailable_no_port"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong text. All failures point
  // at this line; the printed strings tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Covers each branch of the exception_ptr overload except a thrown C string: an application
// exception, a standard exception, a std::string, a value of another type and a null pointer.
TEST(ExceptionText, WhatMatchesToStringAndErrorTextReadsAnyThrownValue) {
  EncryptedHttpException e(500, "decrypt");
  // what() and toString have to give the same text, because code that knows only std::exception
  // reads the former while errorText uses the latter for application types.
  EXPECT_STREQ(e.what(), "EncryptedHttpException(500): decrypt");
  EXPECT_EQ(errorText(std::make_exception_ptr(e)), "EncryptedHttpException(500): decrypt");
  EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  EXPECT_EQ(errorText(std::make_exception_ptr(std::string("thrown text"))), "thrown text");
  // An int matches none of the typed handlers and ends in the catch-all, which cannot read the
  // value and so returns a fixed text.
  EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Instance of object");
  // A default-constructed exception_ptr is null and is answered without a rethrow.
  EXPECT_EQ(errorText(std::exception_ptr()), "null");
  // Three markers are removed, two of them adjacent, and the text between the second and third
  // stays untouched.
  EXPECT_EQ(withoutExceptionMarkers("Exception: Exception: refused; Exception: again"), "refused; again");
  // The first match is at index 9; erasing its 11 characters leaves "Exception: joined", which is
  // a marker again, and the second pass leaves "joined". A search that continued from the erase
  // position would miss it.
  EXPECT_EQ(withoutExceptionMarkers("ExceptionException: : joined"), "joined") << "one the removal makes goes too";
}

TEST(ExceptionText, ErrorTypeNameIsTheDynamicTypeWithoutTheAppNamespace) {
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(StateError("x"))), "StateError");
  // Only a leading "kq::" is cut, so types from other namespaces keep their qualification.
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(std::runtime_error("plain"))), "std::runtime_error");
  // Binding the temporary to a const reference keeps it alive to the end of the test and does not
  // slice it. The static type is std::exception, so the expected name can come only from the
  // dynamic type.
  const std::exception& base = EncryptedHttpException(500, "decrypt");
  EXPECT_EQ(errorTypeName(base), "EncryptedHttpException");
  // A thrown text has no exception type to demangle, so the handlers supply the fixed names
  // "String" and, for the int below, "Object".
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(std::string("thrown text"))), "String");
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(42)), "Object");
}

TEST(ValueRecords, EqualityAndHashFollowTheListedFields) {
  // Adds a field that EntryCandidate does not know about, to show that it has no influence on
  // comparison or hash.
  struct Derived : EntryCandidate {
    int extra = 9;
  };
  // Only host and port are set; the comparison with plain also relies on the remaining
  // EntryCandidate fields defaulting to 0 and false.
  Derived d;
  d.host = "h";
  d.port = 1;
  EntryCandidate plain{"h", 1, 0, false};
  // The cast selects the EntryCandidate part of d, so the two compare equal although extra is 9.
  EXPECT_EQ(plain, static_cast<const EntryCandidate&>(d));
  // Equal records must have equal hashes, or hashed containers would fail to find a key that is
  // present.
  EXPECT_EQ(std::hash<EntryCandidate>{}(plain), std::hash<EntryCandidate>{}(d));
  // Differs from plain only in the last field, so a comparison that left that field out would fail
  // here. The extra parentheses keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_NE(plain, (EntryCandidate{"h", 1, 0, true}));
  EXPECT_NE((LaneSplitCapability{1, "a"}), (LaneSplitCapability{1, "b"}));
  // Two separately built records with the same contents must hash alike, including the text held
  // in the optional field. Unequal hashes are not asserted for different records, since collisions
  // are allowed.
  EXPECT_EQ(std::hash<LaneRuleSetCapability>{}({1, 1, false, "1.0"}), std::hash<LaneRuleSetCapability>{}({1, 1, false, "1.0"}));
  // A missing optional is a value of its own in the comparison: a record with "1.0" differs from
  // one with nothing there, even when the other three fields agree.
  EXPECT_NE((LaneRuleSetCapability{1, 1, false, "1.0"}), (LaneRuleSetCapability{1, 1, false, std::nullopt}));
}

}  // namespace
}  // namespace kq
