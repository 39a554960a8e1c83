/*
 * Turns free-form failure text into a kind, a "KQ-C" code and a slug. The text is trimmed and
 * lower-cased, then searched for an explicit activation marker; without one, an ordered phrase
 * table decides by its first rule that fires, and KQ-C000 is the answer when nothing does. A large
 * enough clock skew can replace the result of two REALITY kinds, and a port conflict also gets its
 * port numbers read from the text. The exception overload renders the failure to text and takes
 * the same path. The tables are constant, so a result depends on nothing but the text and the skew
 * passed in.
 */
#include "client/foundation/classify/client_error_code.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "client/foundation/classify/failure_recognition.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using K = ConnectionFailureKind;
// With `any` one phrase is enough. With `all` each phrase must occur, in whatever order and place:
// {"tls", "handshake"} also fires on "handshake broke in tls".
enum class TokenMatch { any, all };

// One row of the table. Phrases are compared with text that is already lower-cased, so a phrase
// written with an ASCII capital would never match. The views point at string literals, which live
// as long as the program.
struct PhraseRule {
  TokenMatch match;
  std::vector<std::string_view> phrases;
  K kind;
  std::string_view code;
  // Kinds can share a code and differ here: KQ-C207 is "core_panic" for a panic and "core_dead"
  // for a dead core.
  std::string_view slug;
};

// In order; the first rule whose phrases occur in the lower-cased text decides.
const std::vector<PhraseRule>& phraseRules() {
  // Built on the first call and shared afterwards; the language makes that first initialization
  // thread-safe. Narrow phrases have to stand above the wider ones that contain them: "connection
  // timed out after 60 seconds" above "connection timed out", "reality_rejected" above "reality",
  // and the data plane row above the prefix "transactional_egress_". Moved below, the narrow row
  // could no longer win. The same order settles texts that match unrelated rows, so a new row
  // needs checking against those on both sides of it.
  static const std::vector<PhraseRule> rules = {
      {TokenMatch::any, {"stale macos tun route/dns cleanup", "macos tun route/dns cleanup was not confirmed", "macos tun cleanup was not confirmed", "macos tun rollback stop failed", "helper did not confirm daemon-start rollback", "helper did not confirm no-fd rollback", "dns failure rollback was not confirmed", "connectivity probe rollback was not confirmed"}, K::macTunCleanupUnconfirmed, "KQ-C102", "tun_helper_cleanup_unconfirmed"},  // 1
      {TokenMatch::any, {"macos tun helper is ", "macos tun daemon start failed", "macos tun daemon did not return a utun fd", "macostundaemonnotreadyexception", "installedoutdated", "installednotrunning", "backendnotwired"}, K::macTunHelperUnavailable, "KQ-C103", "tun_helper_unavailable"},  // 2
      {TokenMatch::any, {"local proxy listener bind refused"}, K::listenerFailed, "KQ-C204", "listener_failed"},  // 3
      {TokenMatch::any, {"local proxy port already in use", "address already in use", "port_in_use"}, K::localPortInUse, "KQ-C104", "port_in_use"},  // 4
      {TokenMatch::all, {"provider_v3_response_validator_unavailable", "core_signature_unverifiable"}, K::coreSignatureUnverifiable, "KQ-C201", "core_unavailable"},  // 5
      {TokenMatch::any, {"provider_v3_response_validator_unavailable"}, K::coreUnavailable, "KQ-C201", "core_unavailable"},  // 6
      {TokenMatch::any, {"拦截规则"}, K::blockRuleUnavailable, "KQ-C213", "block_rule_unavailable"},  // 7
      {TokenMatch::any, {"providerv3contractincompatibility"}, K::ruleContractIncompatible, "KQ-C211", "rule_contract_incompatible"},  // 8
      {TokenMatch::any, {"rulesubscriptionexception("}, K::ruleBusinessError, "KQ-C212", "rule_business_error"},  // 9
      {TokenMatch::any, {"rulesubscriptionunavailableexception", "rule subscription operation discarded", "规则元数据", "规则订阅"}, K::ruleMetadataUnavailable, "KQ-C206", "rule_metadata_unavailable"},  // 10
      {TokenMatch::any, {"transactional_tun_target_unresolved", "transactional_tun_bypass_preparation_failed"}, K::tunRouteFailure, "KQ-C403", "tun_route_failed"},  // 11
      {TokenMatch::any, {"transactional_egress_data_plane_unavailable"}, K::tunDataPlaneFailure, "KQ-C405", "tun_data_plane_failed"},  // 12
      {TokenMatch::any, {"transactional_egress_", "transactional_tun_", "selected_node_persistence_failed", "tun_bypass_rollback_unconfirmed"}, K::startupRecoveryRequired, "KQ-C105", "startup_recovery_required"},  // 13
      {TokenMatch::any, {"still shutting down", "could not be confirmed stopped", "cleanup incomplete", "refusing new start", "cleanup_pending", "core_teardown_pending", "cleanup did not finish safely", "cleanup raised an unexpected error", "invalid lifecycle state", "tunnel disconnect did not complete"}, K::cleanupPending, "KQ-C101", "cleanup_pending"},  // 14
      {TokenMatch::any, {"windows proxy settings could not be restored", "windows proxy setting could not be reset"}, K::windowsSystemProxyRestoreFailed, "KQ-C106", "system_proxy_restore_failed"},  // 15
      {TokenMatch::any, {"linux proxy settings could not be restored", "linux proxy setting could not be reset"}, K::linuxSystemProxyRestoreFailed, "KQ-C106", "system_proxy_restore_failed"},  // 15, as on Windows
      {TokenMatch::any, {"proxy settings could not be restored", "proxy setting could not be reset", "disable system proxy manually", "networksetup disable failed"}, K::systemProxyRestoreFailed, "KQ-C106", "system_proxy_restore_failed"},  // 16
      {TokenMatch::any, {"tun memory usage exceeded", "tun fake-ip allocator assigned reserved address", "routing loop"}, K::tunResourceGuard, "KQ-C406", "tun_resource_guard"},  // 17
      {TokenMatch::any, {"kmod-tun", "/dev/net/tun"}, K::openWrtTunUnavailable, "KQ-C407", "openwrt_tun_unavailable"},  // 18
      {TokenMatch::any, {"tun data plane unavailable", "the tun data plane is permanently unavailable", "host resolver"}, K::openWrtDataPlaneFailure, "KQ-C408", "openwrt_data_plane_failed"},  // 19
      {TokenMatch::any, {"chain_core_unsupported"}, K::chainCoreUnsupported, "KQ-C601", "chain_core_unsupported"},  // 20
      {TokenMatch::any, {"chain_intent_unverified"}, K::chainIntentUnverified, "KQ-C606", "chain_intent_unverified"},  // 21
      {TokenMatch::any, {"chain_exit_unavailable"}, K::chainExitUnavailable, "KQ-C602", "chain_exit_unavailable"},  // 22
      {TokenMatch::any, {"chain_entry_protocol_unsupported"}, K::chainEntryProtocolUnsupported, "KQ-C603", "chain_entry_protocol_unsupported"},  // 23
      {TokenMatch::any, {"chain_exit_protocol_unsupported"}, K::chainExitProtocolUnsupported, "KQ-C604", "chain_exit_protocol_unsupported"},  // 24
      {TokenMatch::any, {"routing_regex_unsupported"}, K::routingRegexUnsupported, "KQ-C605", "routing_regex_unsupported"},  // 25
      {TokenMatch::any, {"routing_regex_budget_exceeded"}, K::routingRegexBudgetExceeded, "KQ-C607", "routing_regex_budget_exceeded"},  // 26
      {TokenMatch::any, {"vpn_establish_refused", "configure-vpn-failed"}, K::vpnEstablishRefused, "KQ-C410", "vpn_establish_refused"},  // 27
      {TokenMatch::any, {"vpn_tun_start_failed", "native-tun-start-failed"}, K::vpnTunStartFailed, "KQ-C411", "vpn_tun_start_failed"},  // 28
      {TokenMatch::any, {"vpn_service_failed", "service-start-exception", "ui_died_awaiting_tun"}, K::vpnServiceFailed, "KQ-C412", "vpn_service_failed"},  // 29
      {TokenMatch::any, {"vpn_not_established_after_core_start"}, K::vpnEstablishmentTimeout, "KQ-C409", "vpn_establishment_timeout"},  // 30
      {TokenMatch::any, {"vpn_permission_denied"}, K::vpnPermissionDenied, "KQ-C401", "vpn_permission_denied"},  // 31
      {TokenMatch::any, {"local dns server failed to start", "dravi_dns_server_start", "core fake-dns resolver", "fake-dns (:15353)", "system dns was redirected to loopback"}, K::tunDnsFailure, "KQ-C404", "tun_dns_failed"},  // 32
      {TokenMatch::any, {"failed to capture the macos physical network interface", "direct-egress preparation api", "failed to resolve node", "has no ipv4 address for a bypass route", "tun_target_unresolved", "without it the encrypted tunnel would loop"}, K::tunRouteFailure, "KQ-C403", "tun_route_failed"},  // 33
      {TokenMatch::any, {"failed to start tun data plane", "dravi_tun_start_with_fd", "tun data plane", "data_plane_unavailable", "tunnel connectivity verification failed", "tun started but"}, K::tunDataPlaneFailure, "KQ-C405", "tun_data_plane_failed"},  // 34
      {TokenMatch::any, {"desktop tun is not available", "desktop tun mode is not yet available", "tun pre-flight failed", "tun startup timed out", "tun startup polling timed out", "tun async start failed", "tun async start refused", "failed to start desktop tun mode", "wintun"}, K::tunUnavailable, "KQ-C402", "tun_unavailable"},  // 35
      {TokenMatch::any, {"node_config_generation_failed", "fatal_config", "failed to parse config", "config_json", "not valid utf-8", "reality outbound: pbk missing", "reality outbound: publickey missing", "auth missing", "secretkey missing", "proxy node has no supported outbound configuration"}, K::nodeConfiguration, "KQ-C202", "config_error"},  // 36
      {TokenMatch::any, {"invalid routing regexp: candidate exceeds", "invalid routing regexp: candidate source exceeds", "invalid routing regexp: one matcher exceeds", "invalid routing regexp: pattern exceeds"}, K::routingRegexBudgetExceeded, "KQ-C607", "routing_regex_budget_exceeded"},  // 37
      {TokenMatch::any, {"failed to build instance"}, K::nodeConfiguration, "KQ-C202", "build_failed"},  // 38
      {TokenMatch::any, {"panic"}, K::corePanic, "KQ-C207", "core_panic"},  // 39
      {TokenMatch::any, {"core_dead", "core_state_dead"}, K::coreDead, "KQ-C207", "core_dead"},  // 40
      {TokenMatch::any, {"runtime not initialized", "engine already running", "engine_state"}, K::engineState, "KQ-C208", "engine_state"},  // 41
      {TokenMatch::any, {"host_connect_preparation_failed", "connection_preparation_timeout"}, K::hostPreparationFailed, "KQ-C205", "host_preparation_failed"},  // 42
      {TokenMatch::any, {"core_host_died", "core_host_timeout", "core_host_unavailable"}, K::coreHostUnreachable, "KQ-C209", "core_host_unreachable"},  // 43
      {TokenMatch::any, {"core health check failed or startup timed out", "core_start_timeout", "stage=pool_acquire"}, K::coreStartTimeout, "KQ-C210", "core_start_timeout"},  // 44
      {TokenMatch::any, {"failed to load mird core library", "mird runtime initialization failed", "core connection failed", "core_unavailable"}, K::coreUnavailable, "KQ-C201", "core_unavailable"},  // 45
      {TokenMatch::any, {"capability_missing", "capability that is not available", "core build does not expose"}, K::capabilityMissing, "KQ-C203", "capability_missing"},  // 46
      {TokenMatch::any, {"inbound listener", "listener failed to start", "listener_failed"}, K::listenerFailed, "KQ-C204", "listener_failed"},  // 47
      {TokenMatch::any, {"auth_or_policy", "blocked by account", "proxy authentication", "auth fail", "authentication failed", "unauthorized", "status 407", "status 401", "status 403"}, K::authOrPolicy, "KQ-C306", "auth_failed"},  // 48
      {TokenMatch::any, {"cause=tls_timeout", "reality_timeout"}, K::realityTimeout, "KQ-C317", "reality_timeout"},  // 49
      {TokenMatch::any, {"cause=cover_certificate", "reality_rejected"}, K::realityRejected, "KQ-C316", "reality_rejected"},  // 50
      {TokenMatch::any, {"reality"}, K::realityHandshake, "KQ-C307", "reality_handshake"},  // 51
      {TokenMatch::all, {"tls", "handshake"}, K::tlsHandshake, "KQ-C307", "tls_handshake"},  // 52
      {TokenMatch::any, {"handshake"}, K::handshake, "KQ-C307", "handshake_failed"},  // 53
      {TokenMatch::any, {"core warmup", "warmup timed out", "retryable_warmup"}, K::warmupTimeout, "KQ-C308", "warmup_timeout"},  // 54
      {TokenMatch::any, {"连接路由器失败"}, K::noNetwork, "KQ-C303", "no_network"},  // 55
      {TokenMatch::any, {"connection timed out after 60 seconds", "connect_flow_timeout"}, K::connectFlowTimeout, "KQ-C319", "connect_flow_timeout"},  // 56
      {TokenMatch::any, {"connection timed out", "connect timeout", "connect_timeout"}, K::connectTimeout, "KQ-C301", "connect_timeout"},  // 57
      {TokenMatch::any, {"connection refused", "actively refused"}, K::connectionRefused, "KQ-C304", "connection_refused"},  // 58
      {TokenMatch::any, {"connection reset", "reset by peer"}, K::connectionReset, "KQ-C305", "connection_reset"},  // 59
      {TokenMatch::any, {"dns", "failed to resolve", "name resolution", "no such host"}, K::dnsFailure, "KQ-C302", "dns_fail"},  // 60
      {TokenMatch::any, {"network is unreachable", "no route to host", "offline", "no network", "network error", "网络错误", "subscription_fetch_timeout"}, K::noNetwork, "KQ-C303", "no_network"},  // 61
      {TokenMatch::any, {"route_fallback_recommended", "this route failed"}, K::routeFailed, "KQ-C501", "route_failed"},  // 62
  };
  return rules;
}

// Looked up by the whole code in upper case, the form in which activationCode returns it.
struct ActivationEntry {
  std::string_view code;
  K kind;
  std::string_view slug;
};

// KQ-C700 has a row of its own and is also the answer for a well-formed activation code that has
// no row. The array size is written out, so a further row needs a larger number too.
constexpr std::array<ActivationEntry, 8> kActivation{{
    {"KQ-C700", K::activationUnclassified, "activation_unclassified"},
    {"KQ-C701", K::activationBeginTransition, "activation_begin_transition"},
    {"KQ-C702", K::activationRoutingCleanup, "activation_routing_cleanup"},
    {"KQ-C703", K::activationSubscriptionCleanup, "activation_subscription_cleanup"},
    {"KQ-C704", K::activationAuthCleanup, "activation_auth_cleanup"},
    {"KQ-C705", K::activationAttemptJournal, "activation_attempt_journal"},
    {"KQ-C706", K::activationRollbackFailed, "activation_rollback_failed"},
    {"KQ-C707", K::activationStopFailed, "activation_stop_failed"},
}};

// These helpers use plain comparisons, not the <cctype> functions, so they ignore the locale and
// accept negative char values, which bytes of non-ASCII text can have. Such bytes are neither
// digits, spaces nor name characters here.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Covers lower-case letters only, because it is applied to lower-cased text.
bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; }

// "activation_gate:kq-cNNN" not preceded by a letter, digit or underscore: the code, upper-cased.
std::optional<std::string> activationCode(std::string_view lower) {
  // The marker includes the start of the code, so only the three digits are left to read. It is in
  // lower case to suit the text it is searched in.
  constexpr std::string_view marker = "activation_gate:kq-c";
  // A rejected occurrence doesn't end the search, which goes on one character further:
  // "xactivation_gate:kq-c703 activation_gate:kq-c704" yields KQ-C704.
  for (auto at = lower.find(marker); at != std::string_view::npos; at = lower.find(marker, at + 1)) {
    // The test for position 0 comes first, as there is no character before the start of the text
    // to look at.
    if (at > 0 && isNameChar(lower[at - 1])) continue;
    auto d = at + marker.size();
    // The length is checked before the digits are read, so a text cut off after "kq-c70" is passed
    // over without reading beyond its end.
    if (d + 3 <= lower.size() && isDigit(lower[d]) && isDigit(lower[d + 1]) && isDigit(lower[d + 2]))
      return "KQ-C" + std::string(lower.substr(d, 3));
  }
  // Sends the caller on to the phrase rules, unlike a well-formed but unlisted code, which ends
  // the classification.
  return std::nullopt;
}

// The ports after "local proxy port already in use:" (any case): distinct, 1..65535, ascending.
std::vector<int> portsInUse(std::string_view text) {
  // Positions and digits are both taken from this copy, so an index is never carried over to the
  // original text. The views into it end with the function; only integers leave.
  const std::string lower = toLowerAscii(text);
  const std::string_view marker = "local proxy port already in use";
  // The phrase can occur in a sentence without a port list. An occurrence not directly followed by
  // a colon is skipped and the next one is tried.
  for (auto at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
    std::size_t i = at + marker.size();
    if (i >= lower.size() || lower[i] != ':') continue;
    ++i;
    while (i < lower.size() && isSpace(lower[i])) ++i;
    // The list reaches as far as digits, commas and whitespace do. In ":21080,x,0" it stops at the
    // "x", so the pieces come from "21080," and the 0 is not looked at.
    std::size_t end = i;
    while (end < lower.size() && (isDigit(lower[end]) || lower[end] == ',' || isSpace(lower[end]))) ++end;
    // This ends the whole search, so a list behind a later occurrence of the phrase is not read
    // either.
    if (end == i) return {};  // the list needs at least one character
    std::vector<int> ports;
    std::string_view list(lower.data() + i, end - i);
    // Each pass takes the piece before the next comma, and the last one takes the rest. "21081,
    // 21080, 21080, 70000" gives four pieces; 70000 fails the range check, and sorting and
    // removing duplicates leaves 21080 and 21081.
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view piece = trimView(list.substr(0, comma));
      // The limit of six digits keeps std::stoi from throwing on overflow, and the digit check
      // keeps it from throwing on other text. An empty piece, or one with a space inside such as
      // "80 81", is dropped without affecting the others.
      bool digits = !piece.empty() && piece.size() <= 6 && std::all_of(piece.begin(), piece.end(), isDigit);
      if (digits) {
        int port = std::stoi(std::string(piece));
        if (port >= 1 && port <= 65535) ports.push_back(port);
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // std::unique removes only neighbouring duplicates, so the ports must be sorted first.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
  }
  return {};
}

// Phrases are plain substrings and may match inside a longer word. `lower` must already be
// lower-cased.
bool fires(const PhraseRule& rule, std::string_view lower) {
  if (rule.match == TokenMatch::all) {
    for (auto p : rule.phrases)
      if (lower.find(p) == std::string_view::npos) return false;
    return true;
  }
  for (auto p : rule.phrases)
    if (lower.find(p) != std::string_view::npos) return true;
  // Bare status numbers count for the authorization rule alone, and only as separate words:
  // "upstream said 403 forbidden" fires, "code 4031" doesn't. They are tried at that rule's place
  // in the order, so an earlier rule still wins over a number in the text.
  return rule.kind == K::authOrPolicy && containsBoundedWord(lower, {"401", "403", "407"});
}

// Copies the views into strings, so the result owns its text. The ports start empty.
ClientErrorCode make(K kind, std::string_view code, std::string_view slug) {
  return {kind, std::string(code), std::string(slug), {}};
}

}  // namespace

ClientErrorCode classifyClientError(std::string_view text, std::optional<long long> skewSeconds) {
  const std::string_view trimmedText = trimView(text);
  // Empty and whitespace-only text gets the same answer as text that matches no rule.
  if (trimmedText.empty()) return make(K::unknown, "KQ-C000", "unknown");
  const std::string lower = toLowerAscii(trimmedText);
  // The marker is looked for before the phrases, so it decides even when the text also contains
  // something like "panic".
  if (auto code = activationCode(lower)) {
    for (const auto& e : kActivation)
      if (e.code == *code) return make(e.kind, e.code, e.slug);
    // A code such as KQ-C799 has the right form but no row. It is reported as an unclassified
    // activation failure and is not passed on to the phrase rules.
    return make(K::activationUnclassified, "KQ-C700", "activation_unclassified");
  }
  // Both limits are inclusive: 89 is not skewed, 90 and -90 are. Without a skew value this is
  // false.
  const bool skewed = skewSeconds && (*skewSeconds >= 90 || *skewSeconds <= -90);
  for (const auto& rule : phraseRules()) {
    if (!fires(rule, lower)) continue;
    // The rule must fire first, and only these two kinds give way to the clock. A REALITY timeout
    // keeps KQ-C317 even with a skew of 500 seconds.
    if (skewed && (rule.kind == K::realityRejected || rule.kind == K::realityHandshake))
      return make(K::clockSkew, "KQ-C318", "clock_skew");
    ClientErrorCode result = make(rule.kind, rule.code, rule.slug);
    // Other phrases of this kind, such as "address already in use", carry no list that portsInUse
    // reads, so the ports can be empty here too.
    if (rule.kind == K::localPortInUse) result.args = portsInUse(trimmedText);
    return result;
  }
  return make(K::unknown, "KQ-C000", "unknown");
}

// The result holds its own strings, so nothing in it points into the rendered text.
ClientErrorCode classifyClientError(const std::exception_ptr& failure, std::optional<long long> skewSeconds) {
  return classifyClientError(errorText(failure), skewSeconds);
}

}  // namespace kq
