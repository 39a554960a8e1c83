/*
 * Connects the tools page and its debug access to the app's own services.
 * productionToolsPageParts() collects platform calls, target addresses and optional cards into one
 * value, and productionToolsPageContent() wraps it in the callback that the frame runs for each
 * build. State that can change, such as the tunnel or the login generation, is mostly read inside
 * callbacks when the page asks for it. The download origins, the public IP address and the debug
 * log mode are instead fixed when the parts are assembled.
 */
#include "client/support/ui/tools_page_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/connection/connectivity.h"
#include "client/connection/tunnel.h"
#include "client/core/zuvavoroz.h"
#include "client/device/device_manager.h"
#include "client/nodes/latency_test.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/error_journal.h"
#include "client/telemetry/panel/two_factor_api.h"
#include "client/foundation/async/clock.h"
#include "client/lanes/ui/entry_network_card.h"
#include "client/net/deployment_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/support/network_tools_hosts.h"

namespace kq {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new result value here. The return after it covers a value outside the enumerators.
ConnectionType connectionTypeOf(ConnectivityResult result) {
  switch (result) {
    case ConnectivityResult::bluetooth: return ConnectionType::bluetooth;
    case ConnectivityResult::wifi: return ConnectionType::wifi;
    case ConnectivityResult::ethernet: return ConnectionType::ethernet;
    case ConnectivityResult::mobile: return ConnectionType::mobile;
    case ConnectivityResult::none: return ConnectionType::none;
    case ConnectivityResult::vpn: return ConnectionType::vpn;
    case ConnectivityResult::other: return ConnectionType::other;
  }
  return ConnectionType::other;
}

}  // namespace

DebugAccessParts productionDebugAccessParts() {
  DebugAccessParts parts;
  // The scope is put together on each call, so a change of airport, login generation or device id
  // shows up in the next one. The mode set further down is read once.
  parts.currentScope = [] {
    return GrantScope{AirportService::instance().airportId(), SessionDataCache::instance().generation(),
                      DeviceManager::instance().deviceId()};
  };
  parts.verifyTwoFactor = [](std::string code) { return AuthApi::verifyTwoFactor(ActionClient::instance(), std::move(code)); };
  parts.readErrorJournalTail = [] { return readErrorJournalTail(); };
  // The remote debug tail belongs to the legacy transport, which this build does not speak: any
  // known mode logs locally.
  parts.mode = AirportService::instance().transportMode() ? DebugLogTransportMode::localOnly
                                                          : DebugLogTransportMode::unavailable;
  return parts;
}

ToolsPageParts productionToolsPageParts() {
  Clock& clock = Clock::system();
  const PlatformHttpClientFactory http = QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance());
  ToolsPageParts parts;
  parts.clock = &clock;
  parts.platform = NetworkToolsPlatform::system(clock);
  parts.platform.connectionTypes = [] {
    std::vector<ConnectionType> types;
    for (ConnectivityResult result : Connectivity::system().checkConnectivity()) types.push_back(connectionTypeOf(result));
    return types;
  };
  // A trusted local panel serves the public-IP and download paths itself.
  const std::optional<std::string>& localHosts = DeploymentSettings::current().toolsOrigin;
  // With a toolsOrigin set, the public IP address and all three download origins become that same
  // value and the built-in argument is ignored. Without one, each keeps its own build constant.
  // The test domain and probe address do not pass through here.
  const auto host = [&localHosts](std::string_view builtIn) { return localHosts ? *localHosts : std::string(builtIn); };
  // The address is worked out now and stored in the callback as its own string, so a later call
  // does not go back to the deployment settings. The clock is held by reference and must outlive
  // the callback.
  parts.platform.fetchPublicIp = [http, &clock, url = host(build::kPublicIpUrl)] {
    return fetchPublicIpText(http, url, clock);
  };
  parts.platform.localProxyPort = []() -> std::optional<std::uint16_t> {
    // The tunnel is checked on each call, so the port is offered only while the tunnel is active;
    // otherwise the caller gets no value rather than a port.
    if (!Tunnel::instance().isTunnelActive()) return std::nullopt;
    return static_cast<std::uint16_t>(LatencyTest::instance().httpPort);
  };
  NetworkToolsSettings& settings = parts.settings;
  settings.testDomain = build::kToolsTestDomain;
  settings.probeAddress = build::kToolsProbeAddress;
  settings.sizedDownloadOrigin = host(build::kSpeedTestSizedOrigin);
  settings.fileDownloadOrigin = host(build::kSpeedTestFileOrigin);
  settings.datDownloadOrigin = host(build::kSpeedTestDatOrigin);
  parts.entryCard = [](bool compact, const AppLocalizations& texts, QWidget* parent) -> QWidget* {
    return new EntryNetworkCard(compact, texts, EntryPool::instance(), parent);
  };
  parts.debugAccess = productionDebugAccessParts();
  // Only a core that exports the triggers offers them: test builds of the core, never a released one.
  parts.crashTriggers = DebugCrashTriggers{[] {
                                             const ZuvavOroz& core = ZuvavOroz::instance();
                                             // All three symbols must be present: a core that
                                             // exports two of them reports false, so the triggers
                                             // are offered together or not at all.
                                             return core.hasSlot("dravi_debug_panic") && core.hasSlot("dravi_debug_segfault") &&
                                                    core.hasSlot("dravi_debug_divzero");
                                           },
                                           [] { ZuvavOroz::instance().debugTriggerPanic(); },
                                           [] { ZuvavOroz::instance().debugTriggerSegfault(); },
                                           [] { ZuvavOroz::instance().debugTriggerDivzero(); }};
  return parts;
}

ToolsPageFrame::Content productionToolsPageContent() {
  // Nothing is captured, so the parts are assembled anew for each page. When the window crosses
  // the frame's width limit, the new page starts with fresh parts, not those of the page it
  // replaces.
  return [](bool compact, const AppLocalizations& texts, QWidget* parent) -> QWidget* {
    return new ToolsPage(productionToolsPageParts(), compact, texts, parent);
  };
}

}  // namespace kq
