/*
 * Checks the path from a raw connect failure to the words a user reads: the text is classified
 * into a kind and a code, the kind picks an English or Chinese message, and the code follows as an
 * inline label. formatWithDiagnosticCode later takes that label off again and writes the
 * registered error's line instead, so both sides must agree on its form. ServerClock and the
 * registry of visible errors outlive a single test, which is why trace ids differ between tests
 * and the clock skew is set back to zero.
 */
#include "client/connection/records/connect_failure_kinds.h"

#include <set>

#include <gtest/gtest.h>

#include "client/connection/records/connect_stages.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using K = ConnectionFailureKind;

// The two text sets are constant and shared by the tests, which only read messages from them.
const AppLocalizationsEn kEn;
const AppLocalizationsZh kZh;

// One expected row per kind. The strings are written out in full rather than taken from the
// localizations, so a changed translation fails here until its row is changed too.
struct KindText {
  // Different kinds may share a text: the first nine rows all read "Connection failed. Try another
  // node…", so a message does not lead back to a single kind.
  K kind;
  const char* en;
  const char* zh;
};

// Every failure kind's message in English and Simplified Chinese.
const KindText kKindTexts[] = {
    {K::unknown, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationUnclassified, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationBeginTransition, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationRoutingCleanup, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationSubscriptionCleanup, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationAuthCleanup, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationAttemptJournal, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationRollbackFailed, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::activationStopFailed, "Connection failed. Try another node; if it still fails, contact support.",
     "连接失败。请尝试其他节点；若仍然失败，请联系客服。"},
    {K::cleanupPending, "The previous connection is still shutting down. Wait a few seconds and retry. If this repeats, restart the app.",
     "上一次连接仍在收尾。请等待几秒后重试；若反复出现，请重启应用。"},
    {K::macTunCleanupUnconfirmed, "Old TUN routes or DNS settings could not be cleaned up safely. Repair the TUN helper, then retry; the app will not connect until cleanup is confirmed.",
     "旧 TUN 路由或 DNS 设置未能安全清理。请修复 TUN 辅助组件后重试；确认清理完成前应用不会连接。"},
    {K::macTunHelperUnavailable, "The macOS TUN helper is missing, stopped, or incompatible. Install or repair it, then retry.",
     "macOS TUN 辅助组件缺失、未运行或版本不兼容。请安装或修复后重试。"},
    {K::localPortInUse, "A configured local proxy port is already in use. Close the conflicting app or change the port in Settings → Local Proxy.",
     "本地代理端口已被占用。请关闭占用端口的程序，或在“设置 → 本地代理”中修改端口。"},
    {K::startupRecoveryRequired, "The previous node switch has not recovered system networking safely. Tap connect again — each attempt retries the recovery. If it keeps failing, restart the app.",
     "上一次节点切换尚未安全恢复系统网络。请再点一次连接，每次尝试都会重跑恢复；若仍然失败，请重启应用。"},
    {K::windowsSystemProxyRestoreFailed, "The app disconnected, but Windows proxy settings could not be restored. Open Settings → Network & internet → Proxy, turn off Use a proxy server, then restart the app.",
     "连接已断开，但 Windows 代理设置未能恢复。请打开“设置 → 网络和 Internet → 代理”，关闭“使用代理服务器”，然后重启应用。"},
    {K::systemProxyRestoreFailed, "The app disconnected, but macOS proxy settings could not be restored. Turn off HTTP, HTTPS, and SOCKS proxies in System Settings → Network, then restart the app.",
     "连接已断开，但 macOS 代理设置未能恢复。请在“系统设置 → 网络”中关闭 HTTP、HTTPS 和 SOCKS 代理，然后重启应用。"},
    {K::linuxSystemProxyRestoreFailed, "The app disconnected, but Linux proxy settings could not be restored. Turn off the network proxy in your desktop's settings (GNOME: Settings → Network → Network Proxy; KDE: System Settings → Network → Proxy), then restart the app.",
     "连接已断开，但 Linux 代理设置未能恢复。请在桌面设置中关闭网络代理（GNOME：“设置 → 网络 → 网络代理”；KDE：“系统设置 → 网络 → 代理”），然后重启应用。"},
    {K::coreUnavailable, "The bundled connection engine could not start. Reinstall or update the full client; if this continues, contact support.",
     "客户端内置连接引擎无法启动。请重新安装或更新完整版客户端；若仍出现，请联系客服。"},
    {K::coreSignatureUnverifiable, "A system security policy or security software blocked the client's component check, so the connection engine was not loaded. Ask your device administrator to allow this client, or use another device.",
     "系统安全策略或安全软件阻止了客户端组件的安全校验，连接引擎未能加载。请联系设备管理员放行本客户端，或换一台设备使用。"},
    {K::nodeConfiguration, "This node's configuration is invalid or incomplete. Refresh the node list, then try another node.",
     "此节点配置无效或不完整。请刷新节点列表后改用其他节点。"},
    {K::capabilityMissing, "This node needs a feature unavailable in this client. Update the app or choose another node.",
     "此节点需要当前客户端不具备的能力。请更新客户端或选择其他节点。"},
    {K::listenerFailed, "The local proxy listener could not start. Check local proxy ports and security software, then retry.",
     "本地代理监听器无法启动。请检查本地代理端口和安全软件后重试。"},
    {K::hostPreparationFailed, "The client could not prepare this connection. Restart the app; if it still fails, reinstall the full client or contact support.",
     "客户端无法完成连接准备。请重启应用；若仍然失败，请重新安装完整版客户端或联系客服。"},
    {K::ruleMetadataUnavailable, "Routing-rule metadata could not be loaded from the service. Check the network and try again; if it keeps failing, contact support.",
     "分流规则元数据无法从服务端加载。请检查网络后重试；若持续失败，请联系客服。"},
    {K::corePanic, "The connection engine stopped unexpectedly. Please retry; if it keeps happening, restart the app.",
     "连接引擎意外退出，请重试；反复出现请重启应用。"},
    {K::coreDead, "The connection engine stopped unexpectedly. Please retry; if it keeps happening, restart the app.",
     "连接引擎意外退出，请重试；反复出现请重启应用。"},
    {K::engineState, "The connection engine is in an unexpected state. Restart the app and try again.",
     "连接引擎状态异常，请重启应用后再试。"},
    {K::coreHostUnreachable, "The VPN background process did not respond. Please retry; if it keeps happening, restart the phone.",
     "VPN 后台进程没有响应，请重试；反复出现请重启手机。"},
    {K::coreStartTimeout, "The connection engine took too long to start. Please retry.",
     "连接引擎启动超时，请重试。"},
    {K::ruleContractIncompatible, "The routing-rule information does not match this client. Please update the client.",
     "分流规则信息与当前客户端不兼容，请更新客户端。"},
    {K::ruleBusinessError, "The service refused the routing-rule request. Please retry later; if it persists, contact support.",
     "服务端拒绝了分流规则请求，请稍后重试；持续出现请联系客服。"},
    {K::blockRuleUnavailable, "A blocking rule is unavailable, so this connection was cancelled. Please retry later.",
     "拦截规则暂不可用，已取消本次连接，请稍后重试。"},
    {K::connectTimeout, "Connection timed out. Try another node; if every node times out, check the local network or firewall.",
     "连接超时。请尝试其他节点；若所有节点均超时，请检查本地网络或防火墙。"},
    {K::dnsFailure, "The node address could not be resolved. Restore normal DNS, disable conflicting DNS or VPN software, or try another network.",
     "无法解析节点地址。请恢复正常 DNS、关闭冲突的 DNS 或 VPN 软件，或更换网络后重试。"},
    {K::noNetwork, "The network is unavailable. Check the local connection, then retry.",
     "当前网络不可用。请检查本地网络后重试。"},
    {K::connectionRefused, "The node refused the connection. Try another node; if many nodes refuse, check firewall or network filtering.",
     "节点拒绝连接。请尝试其他节点；若多个节点均被拒绝，请检查防火墙或网络过滤。"},
    {K::connectionReset, "The connection was reset during setup. Retry once, then try another node or network.",
     "连接在建立过程中被重置。请先重试一次，再尝试其他节点或网络。"},
    {K::authOrPolicy, "The connection was blocked by account, device, or policy status. Check your plan and device authorization, or contact support.",
     "连接被账号、设备或策略状态拦截。请检查套餐和设备授权，或联系客服。"},
    {K::realityHandshake, "The secure handshake with this node failed. Check the system clock, then try another node; if several nodes fail, check local filtering or firewall software.",
     "与此节点的安全握手失败。请先检查系统时间，再尝试其他节点；若多个节点均失败，请检查本地过滤或防火墙软件。"},
    {K::tlsHandshake, "The secure handshake with this node failed. Check the system clock, then try another node; if several nodes fail, check local filtering or firewall software.",
     "与此节点的安全握手失败。请先检查系统时间，再尝试其他节点；若多个节点均失败，请检查本地过滤或防火墙软件。"},
    {K::handshake, "The secure handshake with this node failed. Check the system clock, then try another node; if several nodes fail, check local filtering or firewall software.",
     "与此节点的安全握手失败。请先检查系统时间，再尝试其他节点；若多个节点均失败，请检查本地过滤或防火墙软件。"},
    {K::warmupTimeout, "The connection engine did not finish warming up. Retry this node once; if it repeats, restart the app.",
     "连接引擎预热未完成。请重试当前节点一次；若反复出现，请重启应用。"},
    {K::realityRejected, "The node did not recognise this client. Refresh the node list and try again.",
     "节点没认出本客户端，请刷新节点列表后重试。"},
    {K::realityTimeout, "The handshake with the node timed out. Try another node or retry later.",
     "与节点握手超时，请换节点或稍后重试。"},
    {K::clockSkew, "The device time is wrong. Turn on “Set time automatically” and try again.",
     "设备时间不准确，请开启“自动设置时间”后重试。"},
    {K::connectFlowTimeout, "Connecting took too long and was stopped. Please retry; if it keeps happening, send the diagnostic code to support.",
     "连接用时过长，已停止。请重试；反复出现请把诊断码发给客服。"},
    {K::vpnPermissionDenied, "VPN permission was not granted. Tap Connect again and choose Allow in the system prompt.",
     "未授予 VPN 权限。请再次点击连接，并在系统弹窗中选择“允许”。"},
    {K::tunUnavailable, "TUN mode cannot start on this device. Update or repair TUN support, or switch to System Proxy mode.",
     "此设备无法启动 TUN 模式。请更新或修复 TUN 组件，或改用系统代理模式。"},
    {K::tunRouteFailure, "TUN could not establish a safe physical route or resolve the node. Check DNS and the local network, then retry; use System Proxy mode if it persists.",
     "TUN 无法建立安全的物理网络路由或解析节点。请检查 DNS 和本地网络后重试；若持续出现，请改用系统代理模式。"},
    {K::tunDnsFailure, "TUN's local DNS service failed. Repair or update the client and TUN helper; use System Proxy mode until it is fixed.",
     "TUN 本地 DNS 服务启动失败。请修复或更新客户端与 TUN 辅助组件；修复前请改用系统代理模式。"},
    {K::tunDataPlaneFailure, "The TUN interface started, but traffic processing failed. Repair or update TUN components, or switch to System Proxy mode.",
     "TUN 网卡已启动，但流量处理失败。请修复或更新 TUN 组件，或改用系统代理模式。"},
    {K::tunResourceGuard, "TUN was disconnected to prevent high memory use or a routing loop. Restart the app and use System Proxy mode; contact support before re-enabling TUN.",
     "为避免内存过高或路由循环，TUN 已断开。请重启应用并改用系统代理模式；再次启用 TUN 前请联系并提供诊断码。"},
    {K::openWrtTunUnavailable, "The router's TUN data plane is down (missing or unloaded kmod-tun or /dev/net/tun). Prefer the complete offline release bundle for the exact kernel ABI, then run: LOCAL_DIR=/tmp/tessoran-bundle sh /tmp/tessoran-bundle/install.sh. Use opkg only when its feed is reachable; never install a mismatched tun.ko. Then restart tessoran-hubrin.",
     "路由器的 TUN 数据面未启动（缺少或未加载 kmod-tun 或 /dev/net/tun）。请优先使用与当前内核 ABI 完全匹配的完整离线发布包，然后运行：LOCAL_DIR=/tmp/tessoran-bundle sh /tmp/tessoran-bundle/install.sh。仅在软件源可访问时使用 opkg；不要安装 ABI 不匹配的 tun.ko。完成后重启 tessoran-hubrin。"},
    {K::openWrtDataPlaneFailure, "The router data plane could not forward traffic. Use the complete offline bundle that matches this firmware kernel ABI, then restart tessoran-hubrin; never install mismatched kernel modules.",
     "路由器数据面未能转发流量。请使用与当前内核 ABI 完全匹配的完整离线发布包，然后重启 tessoran-hubrin；不要安装 ABI 不匹配的内核模块。"},
    {K::vpnEstablishmentTimeout, "The system VPN did not finish starting. Check the VPN permission prompt and any other active VPN, then retry.",
     "系统 VPN 未能在等待时间内启动。请检查 VPN 授权提示及其他正在运行的 VPN，然后重试。"},
    {K::vpnEstablishRefused, "The system refused to set up the VPN. Turn off other VPN or security apps and try again.",
     "系统拒绝建立 VPN，请关闭其他 VPN 或安全软件后重试。"},
    {K::vpnTunStartFailed, "The VPN was set up but the connection engine could not take over traffic. Please retry; if it keeps happening, restart the device.",
     "VPN 已建立但连接引擎没能接管流量，请重试；反复出现请重启设备。"},
    {K::vpnServiceFailed, "The VPN service failed to start. Please retry.",
     "VPN 服务启动异常，请重试。"},
    {K::routeFailed, "This route failed. Try another node or routing mode.",
     "此线路连接失败。请尝试其他节点或路由模式。"},
    {K::chainCoreUnsupported, "This client cannot run two-hop proxying safely. Update the app before retrying; the connection was stopped to prevent direct fallback.",
     "当前客户端无法安全运行两跳链式代理。请更新客户端后重试；为避免流量直连，本次连接已停止。"},
    {K::chainExitUnavailable, "The selected personal exit is unavailable or was removed. Open Settings → Chain Proxy, refresh, and select it again; the client will not fall back to direct traffic.",
     "所选个人出口不可用或已被删除。请进入“设置 → 链式代理”刷新并重新选择；客户端不会降级为直连。"},
    {K::chainEntryProtocolUnsupported, "This airport node cannot be used for chain proxying. Choose a supported TCP node and retry.",
     "此机场节点不能用于链式代理。请选择受支持的 TCP 节点后重试。"},
    {K::chainExitProtocolUnsupported, "This node cannot be a chain exit. Choose a supported TCP node; Hysteria2, TUIC, WireGuard, and other UDP or QUIC nodes are unavailable.",
     "此节点不能作为链式出口。请选择受支持的 TCP 节点；Hysteria2、TUIC、WireGuard 及其他 UDP 或 QUIC 节点不可用。"},
    {K::routingRegexUnsupported, "The active engine does not support regular-expression routing. Update the app, or remove regexp:, DOMAIN-REGEX, and wildcard rules before retrying.",
     "当前连接引擎不支持正则分流。请更新客户端，或移除 regexp:、DOMAIN-REGEX 和通配符规则后重试。"},
    {K::chainIntentUnverified, "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.",
     "链式代理设置无法读取，请重新选择出口或关闭链式代理。"},
    {K::routingRegexBudgetExceeded, "The airport's routing rules or one of your rule subscriptions carry more regular-expression rules (regexp:, DOMAIN-REGEX, or *.example wildcards) than the engine accepts. Contact the airport, or turn off the rule subscription with many wildcard rules, then retry.",
     "当前机场的分流规则或你的某个规则订阅里正则规则太多（regexp:、DOMAIN-REGEX 或 *.example 通配符），超出了连接引擎的上限。请联系机场，或停用含大量通配符规则的订阅后重试。"},
};

// The start-up text of a Linux restore that failed tells what to do on Linux, never on macOS.
TEST(ConnectFailureKinds, AFailedLinuxRestoreShowsTheLinuxInstructions) {
  // The text must be classified as the Linux restore failure and not as systemProxyRestoreFailed,
  // whose message sends the user to macOS System Settings.
  const std::string failure = "Previous Linux proxy settings could not be restored. Retry cleanup before connecting.";
  // The casts give both pointers the base type. Without them the braced list would hold two
  // unrelated pointer types and the loop would not compile.
  for (const AppLocalizations* texts : {static_cast<const AppLocalizations*>(&kEn), static_cast<const AppLocalizations*>(&kZh)}) {
    // nullopt passes no clock skew, so the result depends on the text alone and not on what
    // ServerClock holds.
    const std::string shown = connectionFailureMessage(*texts, failure, std::nullopt);
    EXPECT_NE(shown.find("Linux"), std::string::npos) << shown;
    // Product names stay in Latin letters in the Chinese texts as well, so one search for "macOS"
    // serves both languages.
    EXPECT_EQ(shown.find("macOS"), std::string::npos) << shown;
    // The code is looked for anywhere in the text, since the label before it differs between the
    // languages.
    EXPECT_NE(shown.find("KQ-C106"), std::string::npos) << shown;
  }
}

// Works in two passes: the first compares each row's texts with what the localizations return, the
// second walks the enum to prove that no kind lacks a row. Adding an enumerator therefore means
// adding a row to kKindTexts.
TEST(ConnectFailureKinds, EveryKindHasItsMessageInBothLanguages) {
  std::set<K> seen;
  for (const auto& row : kKindTexts) {
    // Every kind gets the same placeholder code, which shows that the message follows the kind and
    // not the code. The last field stays empty, and with it empty localPortInUse gives its general
    // text without port numbers.
    const ClientErrorCode code{row.kind, "KQ-C000", "x", {}};
    EXPECT_EQ(connectionFailureKindMessage(kEn, code), row.en) << enumText(row.kind);
    EXPECT_EQ(connectionFailureKindMessage(kZh, code), row.zh) << enumText(row.kind);
    seen.insert(row.kind);
  }
  // Looping over the enum instead of the table is what finds a forgotten kind; the loop above can
  // only check rows that exist.
  for (K kind : enumValues<K>()) EXPECT_TRUE(seen.count(kind)) << "no message row for " << enumText(kind);
}

// The failure text classified, its message, then the label with the classifier's code.
TEST(ConnectFailureKinds, FailureTextsEndInTheirInlineCode) {
  // Real exceptions supply the text through what(), so the wording they build and the wording the
  // classifier looks for are tested together. A change to either side alone shows up in the cases
  // below.
  const RoutingRegexCapabilityException budget(std::string(RoutingRegexCapabilityException::kBudgetExceeded), 12,
                                               "nfa_size", "server_block");
  const RoutingRegexCapabilityException unsupported(std::string(RoutingRegexCapabilityException::kUnsupported), 3, "",
                                                    "final_guard");
  // One failure text with an optional clock skew, and the kind and code the classifier should
  // reach from them.
  struct Case {
    std::string text;
    // Signed, as the device clock may be ahead or behind. nullopt means no skew is known, and a
    // rejection is then reported as a rejection.
    std::optional<long long> skew;
    // Used only to look up the expected message. Kinds with equal text and code, such as corePanic
    // and coreDead, yield the same expected string.
    K kind;
    std::string code;
  };
  // Empty, blank and unfamiliar texts all end in unknown with KQ-C000. The skew rows fix the
  // limit: the same rejection stays realityRejected at 89 and becomes clockSkew at 90, and -120
  // shows that the size counts and not the sign. In the last row the code KQ-C703 stands in the
  // text itself and comes out as the label's code.
  const Case cases[] = {
      {"", std::nullopt, K::unknown, "KQ-C000"},
      {"   ", std::nullopt, K::unknown, "KQ-C000"},
      {"something nobody anticipated", std::nullopt, K::unknown, "KQ-C000"},
      {"bind: address already in use", std::nullopt, K::localPortInUse, "KQ-C104"},
      {"connect_flow_timeout@core_start", std::nullopt, K::connectFlowTimeout, "KQ-C319"},
      {"panic: runtime error: index out of range", std::nullopt, K::corePanic, "KQ-C207"},
      {"core_state_dead", std::nullopt, K::coreDead, "KQ-C207"},
      {budget.what(), std::nullopt, K::routingRegexBudgetExceeded, "KQ-C607"},
      {unsupported.what(), std::nullopt, K::routingRegexUnsupported, "KQ-C605"},
      {"reality_rejected: cause=cover_certificate", std::nullopt, K::realityRejected, "KQ-C316"},
      {"reality_rejected: cause=cover_certificate", 89, K::realityRejected, "KQ-C316"},
      {"reality_rejected: cause=cover_certificate", 90, K::clockSkew, "KQ-C318"},
      {"reality handshake failed", -120, K::clockSkew, "KQ-C318"},
      {"activation_gate:KQ-C703 subscription cleanup failed", std::nullopt, K::activationSubscriptionCleanup, "KQ-C703"},
  };
  for (const auto& c : cases) {
    // Built by hand from the row, so the expected message does not pass through the classifier
    // under test.
    const ClientErrorCode code{c.kind, c.code, "", {}};
    // The full string is compared, including the single space before the label. For
    // "core_state_dead" the message of coreDead must be followed by " Diagnostic code: KQ-C207".
    EXPECT_EQ(connectionFailureMessage(kEn, c.text, c.skew),
              connectionFailureKindMessage(kEn, code) + " Diagnostic code: " + c.code)
        << c.text;
    // The Chinese label uses a full-width colon with no space after it, but keeps the ordinary
    // space in front of the label.
    EXPECT_EQ(connectionFailureMessage(kZh, c.text, c.skew), connectionFailureKindMessage(kZh, code) + " 诊断码：" + c.code)
        << c.text;
  }
}

// Covers the one message here that is built from the failure text: ports found after "already in
// use:" replace the general wording, and a text without ports falls back to it.
TEST(ConnectFailureKinds, PortsInUseAreNamedWhenTheTextListsThem) {
  // The ports arrive as 21081, 21080 and are shown as 21080, 21081, so the message lists them in
  // ascending order whatever order the text had.
  EXPECT_EQ(connectionFailureMessage(kEn, "Local proxy port already in use: 21081, 21080", std::nullopt),
            "Local proxy port(s) 21080, 21081 are already in use. Close the conflicting app or change them in "
            "Settings → Local Proxy. Diagnostic code: KQ-C104");
  // The text starts in lower case here and has no space after the comma; both forms must still be
  // read, and the output puts the space back.
  EXPECT_EQ(connectionFailureMessage(kZh, "local proxy port already in use: 21080,21081", std::nullopt),
            "本地代理端口 21080, 21081 已被占用。请关闭占用端口的程序，或在“设置 → 本地代理”中修改端口。 诊断码：KQ-C104");
  // Same kind and code as above, but no numbers to name, so the user gets the general sentence
  // about a configured port.
  EXPECT_EQ(connectionFailureMessage(kEn, "address already in use", std::nullopt),
            "A configured local proxy port is already in use. Close the conflicting app or change the port in "
            "Settings → Local Proxy. Diagnostic code: KQ-C104");
}

// The recent skew sample counts for 30 minutes only.
TEST(ConnectFailureKinds, RecentClockSkewTurnsARealityRejectionIntoTheClock) {
  // This text alone gives realityRejected, so a different answer below can only come from the
  // recorded skew.
  const std::string text = "reality_rejected";
  // A skew of 120 is above the limit of 90. An age of 29 minutes leaves a minute to spare, so a
  // slow run does not push the sample over the limit.
  ServerClock::instance().record({120, std::chrono::system_clock::now() - std::chrono::minutes(29)});
  // The form with two arguments is the one that consults ServerClock. The calls elsewhere that
  // pass a skew or nullopt do not depend on this recorded state.
  EXPECT_EQ(connectionFailureMessage(kEn, text),
            "The device time is wrong. Turn on “Set time automatically” and try again. Diagnostic code: KQ-C318");
  // This sample is older than the one before it and must still replace it; if the 29-minute sample
  // stayed, the next check would see the clock message again.
  ServerClock::instance().record({120, std::chrono::system_clock::now() - std::chrono::minutes(31)});
  EXPECT_EQ(connectionFailureMessage(kEn, text),
            "The node did not recognise this client. Refresh the node list and try again. Diagnostic code: KQ-C316");
  // The instance is shared by the whole process, so a fresh zero skew is left behind to keep later
  // tests from reading a stale or large one.
  ServerClock::instance().record({0, std::chrono::system_clock::now()});
}

// The watchdog's reason at the core start stage becomes the flow timeout message and code.
TEST(ConnectFailureKinds, AFlowTimeoutNamesTheStuckStage) {
  // The clock is handed to the tracker by reference and so is declared first, which makes it
  // outlive the tracker. It is never advanced, as the reasons carry a stage name and no elapsed
  // time.
  test::FakeClock clock;
  ConnectStageTracker tracker(clock);
  // A flow has to be open before mark is called: without a current flow mark returns at once, and
  // both reasons would name the start stage.
  tracker.beginFlow("intent-1");
  tracker.mark(connect_stage::coreStart);
  // This form carries no duration, while the watchdog's form below also states its limit in
  // seconds. Both take the stage from the last recorded step.
  EXPECT_EQ(tracker.timeoutReason(), "connect_flow_timeout@core_start");
  EXPECT_EQ(connectWatchdogReason(tracker), "connect_timeout:60s@core_start");
  // Feeding the tracker's own output to the classifier ties the two together: a new prefix in
  // timeoutReason would lose KQ-C319 here.
  EXPECT_EQ(connectionFailureMessage(kEn, tracker.timeoutReason(), std::nullopt),
            "Connecting took too long and was stopped. Please retry; if it keeps happening, send the diagnostic code "
            "to support. Diagnostic code: KQ-C319");
}

// Registers an error under the given trace id, as if it had already been shown, and returns a copy
// for the caller. Each test passes a trace id of its own, because the registry keeps entries after
// the test ends.
UserVisibleError presented(const std::string& traceId, const std::string& code, RidOrigin origin) {
  UserVisibleError error;
  error.message = "presented";
  error.traceId = traceId;
  error.code = code;
  // Sixteen characters, shown to the user in groups of five, five and six: 01234-56789-abcdef. The
  // expected strings below rely on this value.
  error.rid = "0123456789abcdef";
  error.ridOrigin = origin;
  // Registration comes after the fields are filled in, so the registry receives the complete
  // error.
  registerUserVisibleError(error);
  return error;
}

// The inline code equals the registered one here, so the label is cut from the message and the
// registered error supplies the new line, now with its request id. The rows set out which endings
// count as a label and which stay part of the message.
TEST(ConnectFailureKinds, InlineCodeGivesWayToThePresentedErrorsLine) {
  // KQ-C104 matches the code in the rows whose label is recognised; another code would lead to the
  // replacement tested further down.
  const auto sent = presented("trace-inline-same", "KQ-C104", RidOrigin::sent);
  struct Case {
    std::string message;
    // Chooses the language of the appended line only; the message itself is not translated.
    bool chinese;
    std::string expected;
  };
  // In the second row two spaces stand before the label and a space and newline after the code;
  // all of them go, leaving "Port busy." and the new line. Recognition is strict otherwise: a code
  // with two digits, a label in lower case or words after the code leave the message as it was,
  // and the line is added below it.
  const Case cases[] = {
      {"Port busy. Diagnostic code: KQ-C104", false, "Port busy.\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      {"Port busy.  Diagnostic code: KQ-C104 \n", false, "Port busy.\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      {"端口被占用。 诊断码：KQ-C104", true, "端口被占用。\n诊断码：KQ-C104 · 01234-56789-abcdef"},
      // The same inline code read under the Chinese flag: the line follows the flag, not the label.
      {"Port busy. Diagnostic code: KQ-C104", true, "Port busy.\n诊断码：KQ-C104 · 01234-56789-abcdef"},
      // Without an inline code the message stays whole.
      {"Port busy.", false, "Port busy.\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      // Traditional Chinese and Arabic labels are not recognised: they stay in the message.
      {"埠被占用。 診斷碼：KQ-C104", true, "埠被占用。 診斷碼：KQ-C104\n诊断码：KQ-C104 · 01234-56789-abcdef"},
      {"المنفذ مشغول. رمز التشخيص: KQ-C104", false,
       "المنفذ مشغول. رمز التشخيص: KQ-C104\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      // Only a code at the very end counts; one inside the text is left alone.
      {"Diagnostic code: KQ-C104 then more", false,
       "Diagnostic code: KQ-C104 then more\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      {"Busy. Diagnostic code: KQ-C10", false, "Busy. Diagnostic code: KQ-C10\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
      {"Busy. diagnostic code: KQ-C104", false,
       "Busy. diagnostic code: KQ-C104\nDiagnostic code: KQ-C104 · 01234-56789-abcdef"},
  };
  // All rows share one trace id, so a call that changed the registered code or request id would
  // upset the rows after it.
  for (const auto& c : cases) EXPECT_EQ(formatWithDiagnosticCode(c.message, sent.traceId, c.chinese), c.expected) << c.message;
  // Nothing replaced the registered error.
  EXPECT_EQ(registeredError(sent.traceId)->message, "presented");
}

// When the message carries another code than the registered error, the message wins: a new error
// takes its place under the same trace id, but the request id and its origin are carried over so
// the user's code still points to the same request.
TEST(ConnectFailureKinds, ADifferentInlineCodeRegistersANewErrorKeepingTheRequestId) {
  // Registered with KQ-C207, while the message below ends in KQ-C319.
  presented("trace-inline-other", "KQ-C207", RidOrigin::sent);
  // The output already shows the new code next to the old request id, so the replacement is in
  // effect within this same call.
  EXPECT_EQ(formatWithDiagnosticCode("Connecting took too long. Diagnostic code: KQ-C319", "trace-inline-other", false),
            "Connecting took too long.\nDiagnostic code: KQ-C319 · 01234-56789-abcdef");
  const auto now = registeredError("trace-inline-other");
  // Stops the test if nothing is registered, since the lines below dereference the optional.
  ASSERT_TRUE(now);
  EXPECT_EQ(now->code, "KQ-C319");
  // The message is stored without its label, so formatting it again does not print the code twice.
  EXPECT_EQ(now->message, "Connecting took too long.");
  EXPECT_EQ(now->rid, "0123456789abcdef");
  EXPECT_EQ(now->ridOrigin, RidOrigin::sent);
}

// With nothing registered under the trace id, the call makes an error of its own with origin
// local. Its code comes from the inline label if there is one and is KQ-C000 otherwise.
TEST(ConnectFailureKinds, WithoutAPresentedErrorANewLocalOneIsRegistered) {
  const std::string plain = formatWithDiagnosticCode("Something failed.", "trace-unregistered-1", false);
  const auto first = registeredError("trace-unregistered-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, "KQ-C000");
  EXPECT_EQ(first->ridOrigin, RidOrigin::local);
  // Only the length is checked, as the id is not known beforehand; it matches the sixteen
  // characters of a sent one.
  EXPECT_EQ(first->rid.size(), 16u);
  // The expected line is taken from the registered error, which proves that the id shown and the
  // id stored are the same.
  EXPECT_EQ(plain, "Something failed.\n" + first->diagnosticLine(false));
  // A local id belongs to no request that went out, and the line must say so; the sent errors
  // above have no such note.
  EXPECT_NE(plain.find(" (request not sent)"), std::string::npos);

  // A second trace id keeps the error made above from being found, which would bring in KQ-C000
  // and its id.
  const std::string coded = formatWithDiagnosticCode("端口被占用。 诊断码：KQ-C104", "trace-unregistered-2", true);
  const auto second = registeredError("trace-unregistered-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, "KQ-C104");
  EXPECT_EQ(coded, "端口被占用。\n" + second->diagnosticLine(true));
  EXPECT_NE(coded.find("（请求未发出）"), std::string::npos);
  // The second call under the same trace id finds the error it registered.
  EXPECT_EQ(formatWithDiagnosticCode("端口被占用。", "trace-unregistered-2", true), coded);
}

// Texts that fit several rows show the order of the classifier. "failed to resolve host: timeout"
// is a DNS failure and the VPN text ending in "timeout" a local one, so the general timeout row
// has to come after both.
TEST(ConnectFailureKinds, ConnectFailureClassTakesTheFirstRowThatHolds) {
  struct Case {
    // An optional view, so that a missing text can be told from an empty one; both must end as
    // unclassified.
    std::optional<std::string_view> text;
    ConnectFailureClass expected;
  };
  // Some rows come in pairs that differ by a few words. "wintun adapter creation failed" is a
  // local fault while "wintun missing" is unclassified, so the name alone is not enough. "tls
  // handshake timed out" counts as a timeout, but "tls handshake failed after timeout" counts as a
  // failed handshake.
  const Case cases[] = {
      {std::nullopt, {"connect", "unclassified", "unknown"}},
      {"", {"connect", "unclassified", "unknown"}},
      {"VPN_NOT_ESTABLISHED_AFTER_CORE_START timeout", {"local_setup", "vpn_establishment_timeout", "local"}},
      {"TUN mode Requires Administrator", {"local_setup", "permission_denied", "local"}},
      {"bind: address already in use", {"local_setup", "port_in_use", "local"}},
      {"Failed to load mird core library", {"local_setup", "runtime_unavailable", "local"}},
      {"wintun adapter creation failed", {"local_setup", "runtime_unavailable", "local"}},
      {"wintun missing", {"connect", "unclassified", "unknown"}},
      {"core build does not expose dravi_tun_start", {"local_setup", "runtime_unavailable", "local"}},
      {"node_config_generation_failed", {"build", "config_invalid", "local"}},
      {"failed to resolve host: timeout", {"resolve", "dns_failed", "unknown"}},
      {"dial tcp: connection refused", {"dial", "connection_refused", "path"}},
      {"connect: no route to host", {"dial", "network_unreachable", "path"}},
      {"x509: certificate has expired", {"tls_handshake", "certificate_rejected", "path"}},
      {"certificate pinned", {"connect", "unclassified", "unknown"}},
      {"tls handshake timed out", {"connect", "timeout", "unknown"}},
      {"tls handshake failed after timeout", {"handshake", "handshake_failed", "path"}},
      {"read timeout", {"connect", "timeout", "unknown"}},
  };
  for (const auto& c : cases) {
    // value_or only serves the failure output, where a missing text would otherwise have nothing
    // to print.
    EXPECT_EQ(classifyConnectFailure(c.text), c.expected) << c.text.value_or("<none>");
  }
  // Comparing the dumped string fixes the key order too: stage, reason, scope. A JSON type that
  // sorts its keys would put reason first and fail.
  EXPECT_EQ(classifyConnectFailure("read timeout").toJson().dump(),
            R"({"stage":"connect","reason":"timeout","scope":"unknown"})");
}

}  // namespace
}  // namespace kq
