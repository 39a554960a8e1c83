/*
 * Checks the classifier through its public function with two tables, one for kind, code and slug
 * and one for the port list. Each row is classified on its own, so rows can be added or moved
 * freely. Expected values are written out as literals and not taken from the rule table, so a
 * changed code or slug shows up as a failure.
 */
#include "client/foundation/classify/client_error_code.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using K = ConnectionFailureKind;

// The valuable rows are those that more than one rule could claim, because they pin the order.
// "panic: runtime error during handshake" contains phrases of two rules and must stay a panic;
// "chain_storage_unavailable" resembles the chain codes and must match none. The skew rows lie on
// both sides of the limit, 89 and -90, and one shows that a timeout ignores the skew. The last row
// has bytes that are not valid UTF-8 around "panic": they must neither throw nor hide the phrase.
TEST(ClientErrorCode, PhraseRulesInOrder) {
  struct Case {
    std::string text;
    // Empty braces mean that no skew is known, which is different from a skew of zero only in
    // form: neither changes a result.
    std::optional<long long> skew;
    K kind;
    std::string code, slug;
  } cases[] = {
      {"", {}, K::unknown, "KQ-C000", "unknown"},
      {"  \t ", {}, K::unknown, "KQ-C000", "unknown"},
      {"nothing matches here", {}, K::unknown, "KQ-C000", "unknown"},
      {"x ACTIVATION_GATE:KQ-C703: y", {}, K::activationSubscriptionCleanup, "KQ-C703", "activation_subscription_cleanup"},
      {"activation_gate:kq-c799:", {}, K::activationUnclassified, "KQ-C700", "activation_unclassified"},
      {"xactivation_gate:kq-c703", {}, K::unknown, "KQ-C000", "unknown"},  // preceded by a letter: no match
      {"_activation_gate:kq-c703 panic", {}, K::corePanic, "KQ-C207", "core_panic"},
      {"Stale macOS TUN route/DNS cleanup", {}, K::macTunCleanupUnconfirmed, "KQ-C102", "tun_helper_cleanup_unconfirmed"},
      {"Local proxy listener bind refused", {}, K::listenerFailed, "KQ-C204", "listener_failed"},
      {"provider_v3_response_validator_unavailable; core_signature_unverifiable", {}, K::coreSignatureUnverifiable,
       "KQ-C201", "core_unavailable"},
      {"ProviderV3ContractIncompatibility(provider_v3_response_validator_unavailable)", {}, K::coreUnavailable,
       "KQ-C201", "core_unavailable"},
      {"拦截规则“ads”不可用", {}, K::blockRuleUnavailable, "KQ-C213", "block_rule_unavailable"},
      {"RuleSubscriptionException(409): x", {}, K::ruleBusinessError, "KQ-C212", "rule_business_error"},
      {"transactional_tun_target_unresolved", {}, K::tunRouteFailure, "KQ-C403", "tun_route_failed"},
      {"transactional_egress_data_plane_unavailable", {}, K::tunDataPlaneFailure, "KQ-C405", "tun_data_plane_failed"},
      {"transactional_egress_not_armed", {}, K::startupRecoveryRequired, "KQ-C105", "startup_recovery_required"},
      {"core is still shutting down", {}, K::cleanupPending, "KQ-C101", "cleanup_pending"},
      {"Windows proxy settings could not be restored", {}, K::windowsSystemProxyRestoreFailed, "KQ-C106",
       "system_proxy_restore_failed"},
      {"Previous Linux proxy settings could not be restored. Retry cleanup before connecting.", {},
       K::linuxSystemProxyRestoreFailed, "KQ-C106", "system_proxy_restore_failed"},
      {"Previous macOS proxy settings could not be restored. Retry cleanup before connecting.", {},
       K::systemProxyRestoreFailed, "KQ-C106", "system_proxy_restore_failed"},
      {"/dev/net/tun missing", {}, K::openWrtTunUnavailable, "KQ-C407", "openwrt_tun_unavailable"},
      {"chain_exit_unavailable", {}, K::chainExitUnavailable, "KQ-C602", "chain_exit_unavailable"},
      {"chain_storage_unavailable", {}, K::unknown, "KQ-C000", "unknown"},
      {"wintun.dll not found", {}, K::tunUnavailable, "KQ-C402", "tun_unavailable"},
      {"failed to build instance", {}, K::nodeConfiguration, "KQ-C202", "build_failed"},
      {"panic: runtime error during handshake", {}, K::corePanic, "KQ-C207", "core_panic"},
      {"core_state_dead", {}, K::coreDead, "KQ-C207", "core_dead"},
      {"Failed to load Mird core library", {}, K::coreUnavailable, "KQ-C201", "core_unavailable"},
      {"Proxy returned Status 401", {}, K::authOrPolicy, "KQ-C306", "auth_failed"},
      {"upstream said 403 forbidden", {}, K::authOrPolicy, "KQ-C306", "auth_failed"},
      {"code 4031", {}, K::unknown, "KQ-C000", "unknown"},  // 403 only as a separate number
      {"reality_rejected", 89LL, K::realityRejected, "KQ-C316", "reality_rejected"},
      {"reality_rejected", -90LL, K::clockSkew, "KQ-C318", "clock_skew"},
      {"REALITY handshake failed", 120LL, K::clockSkew, "KQ-C318", "clock_skew"},
      {"cause=tls_timeout", 500LL, K::realityTimeout, "KQ-C317", "reality_timeout"},
      {"tls handshake failure", {}, K::tlsHandshake, "KQ-C307", "tls_handshake"},
      {"handshake failure", {}, K::handshake, "KQ-C307", "handshake_failed"},
      {"Connection timed out after 60 seconds", {}, K::connectFlowTimeout, "KQ-C319", "connect_flow_timeout"},
      {"connection timed out", {}, K::connectTimeout, "KQ-C301", "connect_timeout"},
      {"Connection refused", {}, K::connectionRefused, "KQ-C304", "connection_refused"},
      {"Connection reset by peer", {}, K::connectionReset, "KQ-C305", "connection_reset"},
      {"no such host", {}, K::dnsFailure, "KQ-C302", "dns_fail"},
      {"网络错误", {}, K::noNetwork, "KQ-C303", "no_network"},
      {"this route failed", {}, K::routeFailed, "KQ-C501", "route_failed"},
      {"\xFF\xFE\xC0 panic \xED\xA0\x80", {}, K::corePanic, "KQ-C207", "core_panic"},
  };
  // EXPECT checks don't stop the loop, so one run reports every broken row. The text is added to
  // each message because the values alone don't tell which row failed.
  for (const auto& c : cases) {
    auto r = classifyClientError(c.text, c.skew);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.slug, c.slug) << c.text;
    // Ports belong to localPortInUse alone, and their contents are checked in the PortsInUse test.
    // For the other kinds a leftover port would be an error.
    if (c.kind != K::localPortInUse) {
      EXPECT_TRUE(r.args.empty()) << c.text;
    }
  }
}

// Covers the spellings of the list: unsorted with a duplicate and a number above 65535, no space
// after the colon, and a list broken off by a letter. The last three rows have no list that can be
// read, "port_in_use: 1" because its number follows a different phrase.
TEST(ClientErrorCode, PortsInUse) {
  struct Case {
    std::string text;
    std::vector<int> ports;
  } cases[] = {
      {"Local proxy port already in use: 21081, 21080, 21080, 70000", {21080, 21081}},
      {"LOCAL PROXY PORT ALREADY IN USE:21080,x,0", {21080}},
      {"Local proxy port already in use", {}},
      {"address already in use", {}},
      {"port_in_use: 1", {}},
  };
  for (const auto& c : cases) {
    auto r = classifyClientError(c.text);
    // The code must be right even where no ports are found, since the phrase rule and the port
    // list are worked out separately.
    EXPECT_EQ(r.code, "KQ-C104") << c.text;
    // Compares order as well as content, so ports must come out ascending and without duplicates.
    EXPECT_EQ(r.args, c.ports) << c.text;
  }
}

}  // namespace
}  // namespace kq
