/*
 * Reduces an exception pointer to a type and an optional subkind. Classification first peels
 * asynchronous wrappers, then walks the registry of application types, and turns to the platform
 * families only when no rule matches; in both lists the first match wins. Subkinds read from error
 * fields pass through the small filters at the end, which drop or replace values that don't fit,
 * so a failure can keep its type and lose its subkind.
 */
#include "client/foundation/classify/error_category.h"

#include <filesystem>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

#include "client/foundation/classify/failure_ref.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Subkind = std::optional<std::string>;

// One registry row. The subkind function is called only after matches has accepted the same
// failure, and may rely on that.
struct Rule {
  std::string_view type;
  std::function<bool(const FailureRef&)> matches;
  std::function<Subkind(const FailureRef&)> subkind;  // empty: none
};

// Builds a matcher that accepts a failure whose own type is one of T. A class derived from T is
// not accepted: it needs its own rule or ends in the fallback chain.
template <typename... T>
std::function<bool(const FailureRef&)> exactly() {
  return [](const FailureRef& f) { return (... || (f.exactly<T>() != nullptr)); };
}

// Wraps fn so that it gets the typed exception. The pointer from as<T>() is dereferenced
// unchecked, so use this only in a row whose matcher guarantees a T.
template <typename T, typename F>
std::function<Subkind(const FailureRef&)> sub(F fn) {
  return [fn](const FailureRef& f) -> Subkind { return fn(*f.as<T>()); };
}

const std::vector<Rule>& registry() {
  // Built once, on the first call, and shared from then on; the language makes that first build
  // thread-safe. If building throws, the next call tries again.
  static const std::vector<Rule> rules = {
      {"request_scope_superseded", exactly<RequestScopeSupersededException>(), {}},
      {"encrypted_http", exactly<EncryptedHttpException>(), {}},
      {"device_limit", exactly<DeviceLimitException>(), {}},
      {"device_kicked", exactly<DeviceKickedException>(), {}},
      {"panel_api", exactly<AuthApiException>(), {}},
      {"subscription_access", exactly<SubscriptionAccessException>(),
       sub<SubscriptionAccessException>([](const auto& e) { return categorySubkindText(enumWire(e.reason())); })},
      {"recaptcha", exactly<RecaptchaException>(), {}},
      {"provider_v3_contract", exactly<ProviderV3ContractIncompatibility>(),
       sub<ProviderV3ContractIncompatibility>([](const auto& e) { return categorySubkindText(e.reason()); })},
      {"request_uncertain", exactly<HttpRequestUncertainException, ApiRealityRequestUncertain>(), {}},
      {"api_reality_fallback_disabled", exactly<ApiRealityFallbackDisabledException>(), {}},
      {"rhttp_network", exactly<RhttpNetworkException>(),
       sub<RhttpNetworkException>([](const auto& e) -> Subkind { return socketErrorSubkind(e.cause()); })},
      {"client_bootstrap", exactly<ClientBootstrapException>(),
       sub<ClientBootstrapException>([](const auto& e) { return categorySubkindText(enumName(e.failure())); })},
      {"airport_invalid", exactly<AirportInvalidException>(), {}},
      {"airport_disabled", exactly<AirportDisabledException>(), {}},
      {"airport_bootstrap_unsupported", exactly<AirportBootstrapUnsupportedException>(),
       sub<AirportBootstrapUnsupportedException>(
           [](const auto& e) { return categorySubkindText(enumName(e.error())); })},
      {"startup_barrier_timeout", exactly<StartupStepTimeout>(), {}},
      {"windows_tun_admin", exactly<WindowsTunRequiresAdminException, LinuxTunRequiresCapabilityException>(), {}},
      // The macOS TUN helper's failure type exists only in the macOS build; the rule keeps its place.
      {"macos_tun_helper", [](const FailureRef&) { return false; }, {}},
      {"transactional_egress", exactly<TransactionalEgressException>(),
       sub<TransactionalEgressException>([](const auto& e) { return categorySubkindText(e.errorCode()); })},
      {"rule_subscription", exactly<RuleSubscriptionException>(),
       sub<RuleSubscriptionException>([](const auto& e) { return categorySubkindText(std::to_string(e.code())); })},
      {"rule_subscription_unavailable", exactly<RuleSubscriptionUnavailableException>(), {}},
      {"rule_subscription_scope_superseded", exactly<RuleSubscriptionScopeSupersededException>(), {}},
      {"rule_subscription_reorder", exactly<RuleSubscriptionOrderNotSaved>(), {}},
      {"rule_draft_rejected", exactly<RuleCloudUnsupportedException>(), {}},
      {"routing_capability", exactly<RoutingRegexCapabilityException>(),
       sub<RoutingRegexCapabilityException>([](const auto& e) { return categorySubkindText(e.code()); })},
      {"routing_rules_decode", exactly<RoutingRulesBinaryDecodeException>(), {}},
      {"routing_rules_not_modified", exactly<RuleBlobNotModified>(), {}},
      {"quick_login", exactly<QuickLoginException>(), {}},
      {"desktop_qr_login", exactly<DesktopQrError, DesktopQrBindingChanged, DesktopQrKeyError>(),
       [](const FailureRef& f) -> Subkind {
         // A plain DesktopQrError falls through both tests and gets no subkind.
         if (f.exactly<DesktopQrBindingChanged>()) return "scope_superseded";
         if (f.exactly<DesktopQrKeyError>()) return "key_rejected";
         return std::nullopt;
       }},
      {"plan_order_fence", exactly<PlanOrderFenceStaleException, PlanOrderFenceActiveException>(),
       [](const FailureRef& f) -> Subkind {
         return f.exactly<PlanOrderFenceStaleException>() ? "stale" : "already_active";
       }},
      {"chain_proxy_selection", exactly<ChainProxyError>(), {}},
      {"subscription_fetch_superseded", exactly<SubscriptionFetchSupersededException>(), {}},
      {"session_account_mismatch", exactly<SessionRenewalAccountMismatch>(), {}},
      {"hubrin", exactly<HubrinHttpError, HubrinNotRunning, HubrinUnavailable>(),
       [](const FailureRef& f) -> Subkind {
         if (f.exactly<HubrinUnavailable>()) return "unavailable";
         if (f.exactly<HubrinNotRunning>()) return "not_running";
         // Both other types are ruled out by now, so the pointer can't be null here. A status of
         // 502 gives http_502, no status gives http.
         auto status = f.as<HubrinHttpError>()->status();
         return status ? "http_" + std::to_string(*status) : std::string("http");
       }},
      {"observation_rejected", exactly<ObservationPartialRejection>(), {}},
      {"user_data_superseded", exactly<UserDataSupersededException>(), {}},
      {"key_operation_network", exactly<KeyOperationNetworkException>(), {}},
      {"key_operation_rejected", exactly<KeyOperationRejectedException>(), {}},
      // The store's own locked errors (a device identity that cannot be unsealed) are
      // specialisations of the locked error and must defer like it, not count as failures.
      {"secure_storage_locked", [](const FailureRef& f) { return f.as<SecureStorageLockedException>() != nullptr; }, {}},
      {"storage_adoption_deferred", exactly<StorageAdoptionDeferred>(), {}},
      {"waived_identity_pending", exactly<WaivedIdentityPendingException>(), {}},
      {"pending_logout_revocation", exactly<PendingLogoutRevocationException>(), {}},
  };
  return rules;
}

// The platform failure families, in their fixed order; a family includes its specialisations.
ErrorCategory fallback(const FailureRef& f) {
  using nlohmann::json;
  if (f.as<TimeoutException>()) return {"timeout"};
  // The two specific TLS tests must stay above the general one: a type that is also a TlsException
  // would otherwise lose its subkind.
  if (f.as<HandshakeException>()) return {"tls", "handshake"};
  if (f.as<CertificateException>()) return {"tls", "certificate"};
  if (f.as<TlsException>()) return {"tls"};
  if (auto* s = f.as<SocketException>()) return {"socket", socketErrorSubkind(*s)};
  if (f.as<HttpException>()) return {"http"};
  if (auto* fs = f.as<FileSystemException>())
    return {"file_system", errnoSubkind(fs->osError() ? std::optional<long long>(fs->osError()->code) : std::nullopt)};
  // filesystem_error derives from std::system_error, so it must be tested before the os_error line
  // below or it would be reported as os_error.
  if (auto* fe = f.as<std::filesystem::filesystem_error>()) return {"file_system", errnoSubkind(fe->code().value())};
  // Code 0 gives no subkind here; passed on, it would become errno_0.
  if (auto* p = f.as<ProcessException>())
    return {"process", p->errorCode() == 0 ? std::nullopt : errnoSubkind(p->errorCode())};
  if (auto* os = f.as<std::system_error>()) return {"os_error", errnoSubkind(os->code().value())};
  if (auto* pc = f.as<PlatformException>()) return {"platform_channel", platformChannelSubkind(pc->code())};
  if (f.as<MissingPluginException>()) return {"missing_plugin"};
  if (f.as<FormatException>() || f.as<json::parse_error>()) return {"format"};
  if (f.as<RemoteError>()) return {"isolate_remote"};
  if (f.as<ConcurrentModificationError>()) return {"concurrent_modification"};
  if (f.as<StateError>()) return {"state_error"};
  if (f.as<UnimplementedError>()) return {"unimplemented"};
  // std::invalid_argument and, on the next line, std::out_of_range derive from std::logic_error,
  // so both must come before the general logic_error test, which would turn them into other/error.
  if (f.as<ArgumentError>() || f.as<std::invalid_argument>()) return {"argument_error"};
  if (f.as<RangeError>() || f.as<std::out_of_range>() || f.as<json::out_of_range>()) return {"range_error"};
  if (f.as<UnsupportedError>()) return {"unsupported"};
  if (f.as<std::bad_cast>() || f.as<std::bad_variant_access>() || f.as<std::bad_optional_access>() ||
      f.as<json::type_error>())
    return {"type_error"};
  if (f.as<std::bad_function_call>()) return {"no_such_method"};
  if (f.as<AssertionError>()) return {"assertion"};
  if (f.as<std::bad_alloc>()) return {"out_of_memory"};
  if (f.isThrownText()) return {"message"};
  // Programming errors (and asynchronous wrappers past the unwrapping depth) are "errors"; every
  // other exception is an "exception"; a thrown value of another kind is an "object".
  if (f.as<std::logic_error>() || f.as<AsyncError>()) return {"other", "error"};
  // Reached by a std::runtime_error, for instance; a thrown 42 or a null pointer has no exception
  // object and gives other/object.
  if (f.exception()) return {"other", "exception"};
  return {"other", "object"};
}

ErrorCategory classify(const std::exception_ptr& failure, int depth) {
  FailureRef f(failure);
  // Looks through at most three wrappers: depths 0, 1 and 2 recurse, while at depth 3 a further
  // wrapper stays as it is, matches no rule and ends as other/error. The limit also bounds the
  // recursion.
  if (auto* wrapper = f.as<AsyncError>(); wrapper && depth < 3) return classify(wrapper->error(), depth + 1);
  for (const Rule& rule : registry()) {
    if (!rule.matches(f)) continue;
    // An empty subkind function must not be called: std::function would throw bad_function_call
    // and the whole result would become other/object.
    return {std::string(rule.type), rule.subkind ? rule.subkind(f) : std::nullopt};
  }
  return fallback(f);
}

bool isSubkindChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

// Building the result copies strings and may throw; without the catch, an exception leaving a
// noexcept function would end the process.
ErrorCategory ErrorCategory::of(const std::exception_ptr& failure) noexcept {
  try {
    return classify(failure, 0);
  } catch (...) {
    return {"other", "object"};  // short texts: made without allocating
  }
}

std::optional<std::string> categorySubkindText(std::string_view value) {
  // Trimming comes before the length check, so outer spaces don't count towards the 48. One bad
  // character rejects the whole value: a rule subscription code of -1 gives no subkind because of
  // its hyphen.
  std::string t = toLowerAscii(trimView(value));
  if (t.empty() || t.size() > 48) return std::nullopt;
  for (char c : t)
    if (!isSubkindChar(c)) return std::nullopt;
  return t;
}

std::optional<std::string> errnoSubkind(std::optional<long long> code) {
  if (!code) return std::nullopt;
  // Zero is a valid code and gives errno_0; 70000 or -1 gives errno_other, which keeps the set of
  // possible texts bounded.
  if (*code >= 0 && *code <= 65535) return "errno_" + std::to_string(*code);
  return "errno_other";
}

std::string socketErrorSubkind(const SocketException& failure) {
  // The dereference holds because errnoSubkind gives nothing only for an absent code, and a code
  // is passed here. An OS error thus wins over any hint in the message.
  if (failure.osError()) return *errnoSubkind(failure.osError()->code);
  // The message is searched in lower case, so "Failed host lookup: 'x'" gives host_lookup and
  // "closed" gives no_errno.
  return toLowerAscii(failure.message()).find("host lookup") != std::string::npos ? "host_lookup" : "no_errno";
}

std::optional<std::string> platformChannelSubkind(std::string_view code) {
  std::string_view t = trimView(code);
  if (t.empty() || t.size() > 48) return std::nullopt;
  // Upper case is admitted because lower-casing follows the check: Unavailable becomes
  // unavailable, while channel-error is refused for its hyphen.
  for (char c : t)
    if (!(isSubkindChar(c) || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  return toLowerAscii(t);
}

}  // namespace kq
