#include "client/connection/records/connect_failure_kinds.h"

#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::string joinPorts(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports) {
    if (!out.empty()) out += ", ";
    out += std::to_string(port);
  }
  return out;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The trailing "Diagnostic code: KQ-Cnnn" or "诊断码：KQ-Cnnn" (blanks around allowed): the code and
// where the match begins. Other labels (Traditional Chinese, Arabic) are not recognised.
struct InlineCode {
  std::string code;
  std::size_t begin = 0;
};

std::optional<InlineCode> trailingInlineCode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && isAsciiSpace(text[end - 1])) --end;
  constexpr std::size_t kCodeLength = 7;  // "KQ-C" and three digits
  if (end < kCodeLength) return std::nullopt;
  const std::string_view code = text.substr(end - kCodeLength, kCodeLength);
  if (code.substr(0, 4) != "KQ-C") return std::nullopt;
  for (char c : code.substr(4))
    if (c < '0' || c > '9') return std::nullopt;
  const std::string_view before = text.substr(0, end - kCodeLength);
  for (std::string_view label : {std::string_view("诊断码："), std::string_view("Diagnostic code: ")}) {
    if (before.size() < label.size() || before.substr(before.size() - label.size()) != label) continue;
    std::size_t begin = before.size() - label.size();
    while (begin > 0 && isAsciiSpace(text[begin - 1])) --begin;
    return InlineCode{std::string(code), begin};
  }
  return std::nullopt;
}

}  // namespace

std::string connectionFailureKindMessage(const AppLocalizations& l, const ClientErrorCode& code) {
  using K = ConnectionFailureKind;
  switch (code.kind) {
    case K::unknown:
    case K::activationUnclassified:
    case K::activationBeginTransition:
    case K::activationRoutingCleanup:
    case K::activationSubscriptionCleanup:
    case K::activationAuthCleanup:
    case K::activationAttemptJournal:
    case K::activationRollbackFailed:
    case K::activationStopFailed: return std::string(l.connectionFailedTryAnotherNodeIf());
    case K::cleanupPending: return std::string(l.thePreviousConnectionIsStillShutting());
    case K::macTunCleanupUnconfirmed: return std::string(l.oldTunRoutesOrDnsSettings());
    case K::macTunHelperUnavailable: return std::string(l.theMacosTunHelperIsMissing());
    case K::localPortInUse:
      if (!code.args.empty()) return l.localProxyPortSAreAlready(joinPorts(code.args));
      return std::string(l.aConfiguredLocalProxyPortIs());
    case K::startupRecoveryRequired: return std::string(l.thePreviousNodeSwitchHasNot());
    case K::windowsSystemProxyRestoreFailed: return std::string(l.theAppDisconnectedButWindowsProxy());
    case K::systemProxyRestoreFailed: return std::string(l.theAppDisconnectedButMacosProxy());
    case K::linuxSystemProxyRestoreFailed: return std::string(l.theAppDisconnectedButLinuxProxy());
    case K::coreUnavailable: return std::string(l.theBundledConnectionEngineCouldNot());
    case K::coreSignatureUnverifiable: return std::string(l.aSystemSecurityPolicyOrSecurity());
    case K::nodeConfiguration: return std::string(l.thisNodeSConfigurationIsInvalid());
    case K::capabilityMissing: return std::string(l.thisNodeNeedsAFeatureUnavailable());
    case K::listenerFailed: return std::string(l.theLocalProxyListenerCouldNot());
    case K::hostPreparationFailed: return std::string(l.theClientCouldNotPrepareThis());
    case K::ruleMetadataUnavailable: return std::string(l.routingRuleMetadataCouldNotBe());
    case K::corePanic:
    case K::coreDead: return std::string(l.theConnectionEngineStoppedUnexpectedlyPlease());
    case K::engineState: return std::string(l.theConnectionEngineIsInAn());
    case K::coreHostUnreachable: return std::string(l.theVpnBackgroundProcessDidNot());
    case K::coreStartTimeout: return std::string(l.theConnectionEngineTookTooLong());
    case K::ruleContractIncompatible: return std::string(l.theRoutingRuleInformationDoesNot());
    case K::ruleBusinessError: return std::string(l.theServiceRefusedTheRoutingRule());
    case K::blockRuleUnavailable: return std::string(l.aBlockingRuleIsUnavailableSo());
    case K::connectTimeout: return std::string(l.connectionTimedOutTryAnotherNode());
    case K::dnsFailure: return std::string(l.theNodeAddressCouldNotBe());
    case K::noNetwork: return std::string(l.theNetworkIsUnavailableCheckThe());
    case K::connectionRefused: return std::string(l.theNodeRefusedTheConnectionTry());
    case K::connectionReset: return std::string(l.theConnectionWasResetDuringSetup());
    case K::authOrPolicy: return std::string(l.theConnectionWasBlockedByAccount());
    case K::realityHandshake:
    case K::tlsHandshake:
    case K::handshake: return std::string(l.theSecureHandshakeWithThisNode());
    case K::warmupTimeout: return std::string(l.theConnectionEngineDidNotFinish());
    case K::realityRejected: return std::string(l.theNodeDidNotRecogniseThis());
    case K::realityTimeout: return std::string(l.theHandshakeWithTheNodeTimed());
    case K::clockSkew: return std::string(l.theDeviceTimeIsWrongTurn());
    case K::connectFlowTimeout: return std::string(l.connectingTookTooLongAndWas());
    case K::vpnPermissionDenied: return std::string(l.vpnPermissionWasNotGrantedTap());
    case K::tunUnavailable: return std::string(l.tunModeCannotStartOnThis());
    case K::tunRouteFailure: return std::string(l.tunCouldNotEstablishASafe());
    case K::tunDnsFailure: return std::string(l.tunSLocalDnsServiceFailed());
    case K::tunDataPlaneFailure: return std::string(l.theTunInterfaceStartedButTraffic());
    case K::tunResourceGuard: return std::string(l.tunWasDisconnectedToPreventHigh());
    case K::openWrtTunUnavailable: return std::string(l.theRouterSTunDataPlane());
    case K::openWrtDataPlaneFailure: return std::string(l.theRouterDataPlaneCouldNot());
    case K::vpnEstablishmentTimeout: return std::string(l.theSystemVpnDidNotFinish());
    case K::vpnEstablishRefused: return std::string(l.theSystemRefusedToSetUp());
    case K::vpnTunStartFailed: return std::string(l.theVpnWasSetUpBut());
    case K::vpnServiceFailed: return std::string(l.theVpnServiceFailedToStart());
    case K::routeFailed: return std::string(l.thisRouteFailedTryAnotherNode());
    case K::chainCoreUnsupported: return std::string(l.thisClientCannotRunTwoHop());
    case K::chainExitUnavailable: return std::string(l.theSelectedPersonalExitIsUnavailable());
    case K::chainEntryProtocolUnsupported: return std::string(l.thisAirportNodeCannotBeUsed());
    case K::chainExitProtocolUnsupported: return std::string(l.thisNodeCannotBeAChain());
    case K::routingRegexUnsupported: return std::string(l.theActiveEngineDoesNotSupport());
    case K::chainIntentUnverified: return std::string(l.chainProxySettingsCouldNotBe());
    case K::routingRegexBudgetExceeded: return std::string(l.theAirportSRoutingRulesOr());
  }
  return std::string(l.connectionFailedTryAnotherNodeIf());
}

std::string connectionFailureMessage(const AppLocalizations& localizations, std::string_view errorText,
                                     std::optional<long long> skewSeconds) {
  const ClientErrorCode code = classifyClientError(errorText, skewSeconds);
  return connectionFailureKindMessage(localizations, code) + " " + localizations.diagnosticCode(code.code);
}

std::string connectionFailureMessage(const AppLocalizations& localizations, std::string_view errorText) {
  std::optional<long long> skew;
  if (auto recent = ClockSkew::recent()) skew = recent->seconds;
  return connectionFailureMessage(localizations, errorText, skew);
}

std::string formatWithDiagnosticCode(const std::string& message, const std::string& traceId, bool isChinese) {
  std::string text = message;
  std::optional<std::string> inlineCode;
  if (auto found = trailingInlineCode(message)) {
    inlineCode = found->code;
    text = trimmed(std::string_view(message).substr(0, found->begin));
  }
  const std::optional<UserVisibleError> registered = registeredError(traceId);
  if (registered && (!inlineCode || *inlineCode == registered->code))
    return text + "\n" + registered->diagnosticLine(isChinese);

  UserVisibleError error;
  error.message = text;
  error.traceId = traceId;
  error.code = inlineCode ? *inlineCode : registered ? registered->code : std::string("KQ-C000");
  if (registered) {
    error.details = registered->details;
    error.rid = registered->rid;
    error.ridOrigin = registered->ridOrigin;
  } else {
    error.rid = composeRequestId(newOperationId());
    error.ridOrigin = RidOrigin::local;
  }
  registerUserVisibleError(error);
  return text + "\n" + error.diagnosticLine(isChinese);
}

nlohmann::ordered_json ConnectFailureClass::toJson() const {
  return {{"stage", stage}, {"reason", reason}, {"scope", scope}};
}

ConnectFailureClass classifyConnectFailure(std::optional<std::string_view> errorText) {
  const std::string t = toLowerAscii(errorText.value_or(std::string_view()));
  auto has = [&](std::string_view phrase) { return t.find(phrase) != std::string::npos; };
  if (has("vpn_not_established_after_core_start")) return {"local_setup", "vpn_establishment_timeout", "local"};
  if (containsAny(t, {"vpn_permission_denied", "requires administrator", "administrator privileges"}))
    return {"local_setup", "permission_denied", "local"};
  if (containsAny(t, {"local proxy port already in use", "address already in use"}))
    return {"local_setup", "port_in_use", "local"};
  if (has("failed to load mird core")) return {"local_setup", "runtime_unavailable", "local"};
  if (containsAny(t, {"mird runtime initialization failed", "macos tun helper is", "macos tun daemon start failed",
                      "macos tun daemon did not return a utun fd", "local dns server failed to start",
                      "core build does not expose dravi_"}) ||
      (has("wintun") && has("failed")))
    return {"local_setup", "runtime_unavailable", "local"};
  if (containsAny(t, {"config_invalid", "invalid config", "node_config_generation_failed"}))
    return {"build", "config_invalid", "local"};
  if (containsAny(t, {"failed to resolve", "dns resolution failed"})) return {"resolve", "dns_failed", "unknown"};
  if (has("connection refused")) return {"dial", "connection_refused", "path"};
  if (containsAny(t, {"network is unreachable", "no route to host"})) return {"dial", "network_unreachable", "path"};
  if (has("certificate") && containsAny(t, {"invalid", "expired", "verify"}))
    return {"tls_handshake", "certificate_rejected", "path"};
  if (has("handshake") && containsAny(t, {"failed", "error"})) return {"handshake", "handshake_failed", "path"};
  if (!has("timed out") && !has("timeout")) return {"connect", "unclassified", "unknown"};
  return {"connect", "timeout", "unknown"};
}

std::string_view tunAdminNoticeText(TunAdminNotice notice, bool chinese) {
  switch (notice) {
    case TunAdminNotice::adminRequired: return chinese ? "TUN 模式需要管理员权限" : "TUN mode requires administrator";
    case TunAdminNotice::elevationCancelled:
      return chinese ? "UAC 提权已取消;TUN 未启动" : "Elevation cancelled; TUN not started";
    case TunAdminNotice::restartFailed:
      return chinese ? "无法触发管理员重启,请右键以管理员身份运行,或改用系统代理模式"
                     : "Failed to trigger admin restart — right-click and \"Run as administrator\", or use System "
                       "Proxy mode";
  }
  return {};
}

}  // namespace kq
