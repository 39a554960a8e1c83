/*
 * Pins the type and subkind that sample failures are reduced to, and the limits of the subkind
 * filters. The main test is one table: rows for the application's own exceptions, then platform
 * and standard ones, then asynchronous wrappers, all run through the same loop by way of the
 * public entry. Two helpers supply the less direct samples, a chain of wrappers and a genuine
 * parser error. A second, smaller test covers labels and calls the filters directly.
 */
#include "client/foundation/classify/error_category.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/exceptions.h"

namespace kq {
namespace {

using std::make_exception_ptr;
using Sub = std::optional<std::string>;

// As the secure store's locked device identity specialises the locked error.
struct LockedSpecialisation : SecureStorageLockedException {
  using SecureStorageLockedException::SecureStorageLockedException;
};

// Puts the given number of AsyncError layers around inner; 0 returns inner as it is. With 3
// layers, classify recurses at depths 0, 1 and 2 and reaches the timeout at depth 3. With 4, it
// meets a wrapper at depth 3, stops unwrapping and gives other/error. A null inner works too: the
// single wrapper is peeled off and the null pointer inside gives other/object.
std::exception_ptr wrapped(std::exception_ptr inner, int times) {
  for (int i = 0; i < times; ++i) inner = make_exception_ptr(AsyncError(inner, "stack"));
  return inner;
}

// Gets the error from the JSON parser itself, so the row checks the type the library really throws
// and not one built by the test.
std::exception_ptr parseError() {
  try {
    // An opening brace alone is an unfinished object, which makes parse throw json::parse_error.
    auto doc = nlohmann::json::parse("{");
    (void)doc;
  } catch (...) {
    // current_exception keeps the thrown object alive after the handler ends, so the row can hold
    // it until the loop runs.
    return std::current_exception();
  }
  // Reached only if the parser accepts the text. The null pointer would be classified as
  // other/object, so the row expecting format would fail instead of passing unnoticed.
  return nullptr;
}

// Some rows guard the order of the fallback tests. The std fs row has to give file_system although
// filesystem_error derives from system_error, and the argument and range rows must not end as
// other/error, which is where the domain_error of the logic error row goes.
TEST(ErrorCategory, RegistryAndFallbackTable) {
  // Carries both a telling message and an OS error. It serves as the cause inside
  // RhttpNetworkException, whose subkind is read from the cause: code 10061 gives errno_10061. The
  // rhttp lookup row has a cause without an OS error, so there the message decides and gives
  // host_lookup.
  SocketException refused("Connection refused", OsError{10061, "refused"});
  // One sample failure and its expected category. Several rows show a subkind dropped while the
  // type stays: the rule subscription code -1 and the channel code channel-error both contain a
  // hyphen, and process code 0 gives none. Others show it changed: scopeMismatch becomes
  // scopemismatch, since lower-casing adds no underscore, and 70000 is above 65535 and becomes
  // errno_other.
  struct Case {
    // Printed on a mismatch to tell which row it was; the classification never sees it.
    std::string name;
    // Shares ownership of the exception, so the object lives as long as the table. A default-made
    // pointer is the null case.
    std::exception_ptr failure;
    std::string type;
    // An empty {} is an expectation too: the category must have no subkind at all, which differs
    // from an empty text.
    Sub subkind;
  } cases[] = {
      // registry, in its order
      {"scope", make_exception_ptr(RequestScopeSupersededException()), "request_scope_superseded", {}},
      {"encrypted", make_exception_ptr(EncryptedHttpException(500, "x")), "encrypted_http", {}},
      {"device limit", make_exception_ptr(DeviceLimitException("m")), "device_limit", {}},
      {"kicked", make_exception_ptr(DeviceKickedException("m")), "device_kicked", {}},
      {"panel", make_exception_ptr(AuthApiException({"m", 2002})), "panel_api", {}},
      {"quota", make_exception_ptr(SubscriptionAccessException(SubscriptionAccessReason::quotaExceeded)),
       "subscription_access", "subscription_quota_exceeded"},
      {"expired", make_exception_ptr(SubscriptionAccessException(SubscriptionAccessReason::expired)),
       "subscription_access", "subscription_expired"},
      {"recaptcha", make_exception_ptr(RecaptchaException("m")), "recaptcha", {}},
      {"contract", make_exception_ptr(ProviderV3ContractIncompatibility(" Provider_V3_Response_Too_Large ")),
       "provider_v3_contract", "provider_v3_response_too_large"},
      {"uncertain http", make_exception_ptr(HttpRequestUncertainException()), "request_uncertain", {}},
      {"uncertain reality", make_exception_ptr(ApiRealityRequestUncertain()), "request_uncertain", {}},
      {"fallback disabled", make_exception_ptr(ApiRealityFallbackDisabledException()),
       "api_reality_fallback_disabled", {}},
      {"rhttp errno", make_exception_ptr(RhttpNetworkException("t", "CONNECT", refused, false)), "rhttp_network",
       "errno_10061"},
      {"rhttp lookup",
       make_exception_ptr(RhttpNetworkException("t", "CONNECT", SocketException("Failed host lookup: 'x'"), true)),
       "rhttp_network", "host_lookup"},
      {"bootstrap", make_exception_ptr(ClientBootstrapException(ClientBootstrapFailure::scopeMismatch)),
       "client_bootstrap", "scopemismatch"},
      {"airport invalid", make_exception_ptr(AirportInvalidException()), "airport_invalid", {}},
      {"airport disabled", make_exception_ptr(AirportDisabledException()), "airport_disabled", {}},
      {"bootstrap unsupported",
       make_exception_ptr(AirportBootstrapUnsupportedException(AirportConfigError::transportModeInvalid, "f")),
       "airport_bootstrap_unsupported", "transportmodeinvalid"},
      {"barrier", make_exception_ptr(StartupStepTimeout()), "startup_barrier_timeout", {}},
      {"tun admin", make_exception_ptr(WindowsTunRequiresAdminException()), "windows_tun_admin", {}},
      {"linux tun capability", make_exception_ptr(LinuxTunRequiresCapabilityException()), "windows_tun_admin", {}},
      {"egress", make_exception_ptr(TransactionalEgressException("not_armed")), "transactional_egress", "not_armed"},
      {"rule sub", make_exception_ptr(RuleSubscriptionException(409, "c")), "rule_subscription", "409"},
      {"rule sub negative", make_exception_ptr(RuleSubscriptionException(-1, "c")), "rule_subscription", {}},
      {"rule unavailable", make_exception_ptr(RuleSubscriptionUnavailableException("m")),
       "rule_subscription_unavailable", {}},
      {"rule scope", make_exception_ptr(RuleSubscriptionScopeSupersededException()),
       "rule_subscription_scope_superseded", {}},
      {"reorder", make_exception_ptr(RuleSubscriptionOrderNotSaved("m")), "rule_subscription_reorder", {}},
      {"draft", make_exception_ptr(RuleCloudUnsupportedException("m")), "rule_draft_rejected", {}},
      {"regex", make_exception_ptr(RoutingRegexCapabilityException("routing_regex_unsupported", 1, "g", "final_guard")),
       "routing_capability", "routing_regex_unsupported"},
      {"decode", make_exception_ptr(RoutingRulesBinaryDecodeException("m")), "routing_rules_decode", {}},
      {"304", make_exception_ptr(RuleBlobNotModified()), "routing_rules_not_modified", {}},
      {"quick", make_exception_ptr(QuickLoginException("m")), "quick_login", {}},
      {"qr base", make_exception_ptr(DesktopQrError("m")), "desktop_qr_login", {}},
      {"qr scope", make_exception_ptr(DesktopQrBindingChanged("m")), "desktop_qr_login", "scope_superseded"},
      {"qr key", make_exception_ptr(DesktopQrKeyError("m")), "desktop_qr_login", "key_rejected"},
      {"fence stale", make_exception_ptr(PlanOrderFenceStaleException()), "plan_order_fence", "stale"},
      {"fence active", make_exception_ptr(PlanOrderFenceActiveException()), "plan_order_fence", "already_active"},
      {"chain", make_exception_ptr(ChainProxyError("c", "m")), "chain_proxy_selection", {}},
      {"sub fetch", make_exception_ptr(SubscriptionFetchSupersededException()), "subscription_fetch_superseded", {}},
      {"account", make_exception_ptr(SessionRenewalAccountMismatch()), "session_account_mismatch", {}},
      {"hubrin 502", make_exception_ptr(HubrinHttpError(502, "m")), "hubrin", "http_502"},
      {"hubrin http", make_exception_ptr(HubrinHttpError(std::nullopt, "m")), "hubrin", "http"},
      {"hubrin down", make_exception_ptr(HubrinNotRunning("r")), "hubrin", "not_running"},
      {"hubrin missing", make_exception_ptr(HubrinUnavailable()), "hubrin", "unavailable"},
      {"observation", make_exception_ptr(ObservationPartialRejection("m")), "observation_rejected", {}},
      {"user data", make_exception_ptr(UserDataSupersededException()), "user_data_superseded", {}},
      {"key net", make_exception_ptr(KeyOperationNetworkException("m")), "key_operation_network", {}},
      {"key rejected", make_exception_ptr(KeyOperationRejectedException("m")), "key_operation_rejected", {}},
      {"locked", make_exception_ptr(SecureStorageLockedException("m")), "secure_storage_locked", {}},
      {"locked specialisation", make_exception_ptr(LockedSpecialisation("m")), "secure_storage_locked", {}},
      {"adoption", make_exception_ptr(StorageAdoptionDeferred("m")), "storage_adoption_deferred", {}},
      {"waived", make_exception_ptr(WaivedIdentityPendingException("m")), "waived_identity_pending", {}},
      {"logout", make_exception_ptr(PendingLogoutRevocationException()), "pending_logout_revocation", {}},
      // fallback chain
      {"timeout", make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), "timeout", {}},
      {"handshake", make_exception_ptr(HandshakeException("h")), "tls", "handshake"},
      {"certificate", make_exception_ptr(CertificateException("c")), "tls", "certificate"},
      {"tls", make_exception_ptr(TlsException("t")), "tls", {}},
      {"socket big errno", make_exception_ptr(SocketException("s", OsError{70000, "x"})), "socket", "errno_other"},
      {"socket no errno", make_exception_ptr(SocketException("closed")), "socket", "no_errno"},
      {"http", make_exception_ptr(HttpException("h")), "http", {}},
      {"file", make_exception_ptr(FileSystemException("f", "/p", OsError{13, "denied"})), "file_system", "errno_13"},
      {"std fs",
       make_exception_ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))),
       "file_system", "errno_2"},
      {"process 0", make_exception_ptr(ProcessException("/bin/x", "m", 0)), "process", {}},
      {"process 2", make_exception_ptr(ProcessException("/bin/x", "m", 2)), "process", "errno_2"},
      {"os", make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe))), "os_error", "errno_32"},
      {"channel hyphen", make_exception_ptr(PlatformException("channel-error")), "platform_channel", {}},
      {"channel", make_exception_ptr(PlatformException("Unavailable")), "platform_channel", "unavailable"},
      {"plugin", make_exception_ptr(MissingPluginException("m")), "missing_plugin", {}},
      {"format", make_exception_ptr(FormatException("f")), "format", {}},
      {"json parse", parseError(), "format", {}},
      {"remote", make_exception_ptr(RemoteError("r")), "isolate_remote", {}},
      {"concurrent", make_exception_ptr(ConcurrentModificationError("c")), "concurrent_modification", {}},
      {"state", make_exception_ptr(StateError("s")), "state_error", {}},
      {"unimplemented", make_exception_ptr(UnimplementedError("u")), "unimplemented", {}},
      {"argument", make_exception_ptr(std::invalid_argument("a")), "argument_error", {}},
      {"range", make_exception_ptr(std::out_of_range("r")), "range_error", {}},
      {"unsupported", make_exception_ptr(UnsupportedError("u")), "unsupported", {}},
      {"type", make_exception_ptr(std::bad_variant_access()), "type_error", {}},
      {"no such method", make_exception_ptr(std::bad_function_call()), "no_such_method", {}},
      {"assertion", make_exception_ptr(AssertionError("a")), "assertion", {}},
      {"memory", make_exception_ptr(std::bad_alloc()), "out_of_memory", {}},
      {"text", make_exception_ptr(std::string("thrown")), "message", {}},
      {"c text", make_exception_ptr("thrown"), "message", {}},
      {"exception", make_exception_ptr(std::runtime_error("r")), "other", "exception"},
      {"app exception", make_exception_ptr(BundleException("b")), "other", "exception"},
      {"logic error", make_exception_ptr(std::domain_error("d")), "other", "error"},
      {"number", make_exception_ptr(42), "other", "object"},
      {"null", std::exception_ptr(), "other", "object"},
      // asynchronous wrappers: three are looked through, a fourth is an error of its own
      {"wrapped 3", wrapped(make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), 3), "timeout", {}},
      {"wrapped 4", wrapped(make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), 4), "other", "error"},
      {"wrapped null", wrapped(nullptr, 1), "other", "object"},
  };
  for (const auto& c : cases) {
    // The public entry can't throw; an error inside the classification would show up as
    // other/object and fail the rows that expect something else.
    auto cat = ErrorCategory::of(c.failure);
    // Type and subkind are compared apart, so the output shows which half is off, and a mismatch
    // doesn't stop the remaining rows.
    EXPECT_EQ(cat.type(), c.type) << c.name;
    EXPECT_EQ(cat.subkind(), c.subkind) << c.name;
  }
}

TEST(ErrorCategory, LabelsAndSubkindFilters) {
  // Without a subkind the label is the bare type, with no trailing slash.
  EXPECT_EQ(ErrorCategory::of(make_exception_ptr(EncryptedHttpException(1, "x"))).label(), "encrypted_http");
  EXPECT_EQ(ErrorCategory("hubrin", "http_502").label(), "hubrin/http_502");
  // Edges of the filter: outer spaces are trimmed before the check, 48 characters are kept, and 49
  // give nothing rather than a shortened text. A hyphen, a dot or a byte outside ASCII rejects the
  // whole value, and empty input gives nothing as well.
  struct Case {
    std::string value;
    Sub result;
  } cases[] = {{" Abc_1 ", "abc_1"}, {std::string(48, 'a'), std::string(48, 'a')}, {std::string(49, 'a'), {}},
               {"a-b", {}},          {"a.b", {}},                                 {"", {}},
               {"\xFF\xFE", {}}};
  for (const auto& c : cases) EXPECT_EQ(categorySubkindText(c.value), c.result) << c.value;
  // 65535 is the last number written out. A negative code is still a code and gives errno_other,
  // whereas an absent one gives no subkind.
  EXPECT_EQ(errnoSubkind(65535), "errno_65535");
  EXPECT_EQ(errnoSubkind(-1), "errno_other");
  EXPECT_EQ(errnoSubkind(std::nullopt), std::nullopt);
  // The channel filter trims and lower-cases as well, so spellings that differ only in case or
  // outer spaces end in the same subkind.
  EXPECT_EQ(platformChannelSubkind("  UNAVAILABLE "), "unavailable");
}

}  // namespace
}  // namespace kq
