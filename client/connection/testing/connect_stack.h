#pragma once
// The connection as the app wires it, for the end-to-end tests and the connect benchmark: the
// stand-in core of this build with the service's own connect steps and liveness probe, the tunnel
// over it and the shell's connection model, in front of a loopback vmess server whose host table
// alone knows the target host (so a fetch that arrives went through the tunnel). HOME and the XDG
// folders are a temporary folder: settings and history are the caller's own. Free of GoogleTest
// and of the test-only support library, so the benchmark build can use it; set-up failures come
// back as text.
#include <signal.h>
#include <sys/types.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <qcoro/qcorotask.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/connection_history.h"
#include "client/connection/connection_mixin.h"
#include "client/connection/mird_core.h"
#include "client/connection/testing/scripted_connectivity.h"
#include "client/connection/testing/vmess_node.h"
#include "client/connection/tunnel.h"
#include "client/core/zuvavoroz.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/tunnel_liveness_probe.h"
#include "client/nodes/subscription_nodes.h"
#include "client/routing/outbound_builder.h"
#include "client/settings/settings_service.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/temp_dir.h"

namespace kq::test {

// Sets HOME and the XDG folders to a temporary folder before any process-wide service reads them,
// and keeps the desktop's proxy settings there too.
class IsolatedHome {
 public:
  IsolatedHome() {
    namespace fs = std::filesystem;
    set("HOME", dir_.path());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path folder = dir_.path() / name;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      set(name, folder);
    }
    // The desktop proxy goes to a settings file in that folder, never to the user's desktop.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }

 private:
  static void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
  TempDir dir_;
};

// A shell with no window: it draws nothing and shows no dialogs.
class QuietPresenter : public ConnectionPresenter {
 public:
  bool live() const override { return true; }
  void redraw() override {}
  void showToast(ConnectionToast, const std::string& text) override { toasts.push_back(text); }
  bool windowVisible() const override { return true; }
  void showDesktopNotification(const std::string&, const std::string&, const std::string&) override {}
  QCoro::Task<void> presentPortConflict(PortConflictPrompt) override { co_return; }
  QCoro::Task<bool> confirmTunAdministrator(TunAdministratorPrompt) override { co_return false; }
  void tunnelStateChanged(bool) override {}
  void refreshAccountData() override {}
  std::vector<std::string> toasts;
};

// The node list the connect falls back to: the stack's one node.
class FixedNodes : public SubscriptionNodes {
 public:
  QCoro::Task<FastLoadResult> fastLoad() override { co_return FastLoadResult{}; }
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool) override {
    std::vector<ServerNode> copy = list;
    co_return copy;
  }
  QCoro::Task<void> clearCache(bool, bool) override { co_return; }
  Subscription onVersionChanged(std::function<void()>) override { return {}; }
  std::vector<ServerNode> list;
};

class ConnectStack {
 public:
  struct Options {
    ConnectionPresenter* presenter = nullptr;  // default a quiet one
    EntryPool* entryPool = nullptr;            // default none
    Clock* portClock = nullptr;                // the port pre-check's wait; default the service's
    Clock* clock = nullptr;                    // the service's timers; default the system's
    // The connect's stage parts the caller supplies (e.g. the chain exit); the rest are the service's own.
    std::function<void(ConnectStageParts&)> stageParts;
    std::function<void(const ConnectionSessionRecord&)> sessionEvents;
  };

  // Settings on their two free local ports, and the vmess server. Empty text: ready.
  std::string prepare() {
    SettingsService& settings = SettingsService::instance();
    useTrafficLogRecordCheck(settings);
    QCoro::waitFor(settings.init());
    // The process's settings outlive a case: each starts without the sessions of those before it.
    QCoro::waitFor(settings.clearConnectionHistory());
    socksPort = zuv::testing::freeLoopbackPort();
    httpPort = zuv::testing::freeLoopbackPort();
    while (httpPort == socksPort) httpPort = zuv::testing::freeLoopbackPort();
    QCoro::waitFor(settings.setLocalProxyPorts(socksPort, httpPort));
    serverPort = zuv::testing::freeLoopbackPort();
    server = startVmessServer(serverPort);
    if (!server->ready()) return "the vmess server did not start: " + server->output();
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    return {};
  }

  // The core, the service, the tunnel and the connection model, with `node` selected.
  void wire(const ServerNode& node, Options options) {
    ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = KQ_BUILD_BIN_DIR;
    coreSetup.log = [](std::string_view) {};
    core = std::make_unique<ZuvavOroz>(coreSetup);

    MirdCoreSetup setup;
    setup.init.core = core.get();
    setup.init.log = [this](std::string_view line) { note(line); };
    setup.crashReport = &crashes;
    setup.registerSessionSummary = false;
    setup.platformName = "Linux";
    // The liveness probe's network gate asks this, not the machine: only the loopback is in use.
    setup.connectivity = &links;
    setup.hooks.killSwitchSetting = [] { return false; };
    setup.hooks.crashReportSetting = [] { return true; };
    // As the account wiring gives it: the session cache's login generation (signed in once).
    setup.hooks.loginGeneration = [] { return std::optional<std::int64_t>(1); };
    if (options.clock) setup.init.clock = options.clock;
    if (options.portClock) setup.portEnvironment.clock = options.portClock;
    auto parts = std::make_shared<ConnectStageParts>();
    if (options.stageParts) options.stageParts(*parts);
    setup.hooks.connectStages = parts;
    setup.hooks.inTunnelLivenessProbe = [this](std::optional<int> port) { return inTunnelProbe(port); };
    mird = std::make_unique<MirdCore>(std::move(setup));
    // As the process-wide manager is made.
    mird->useOwnConnectSteps();
    mird->useOwnLivenessProbe();

    TunnelSetup tunnelSetup;
    tunnelSetup.manager = mird.get();
    tunnelSetup.log = [this](std::string_view line) { note(line); };
    tunnel = std::make_unique<Tunnel>(std::move(tunnelSetup));

    ConnectionMixinSetup mixinSetup;
    mixinSetup.tunnel = tunnel.get();
    mixinSetup.presenter = options.presenter ? options.presenter : &quiet;
    mixinSetup.entryPool = options.entryPool ? options.entryPool : &noPool;
    mixinSetup.subscriptions = &nodes;
    mixinSetup.platform = "Linux";
    mixinSetup.supersedeStartupAutoConnect = [] {};
    if (options.sessionEvents) mixinSetup.hooks.recordSessionEvent = options.sessionEvents;
    mixinSetup.hooks.log = [this](const std::string& line) { note(line); };
    mixin = std::make_unique<ConnectionMixin>(std::move(mixinSetup));
    mixin->attach();
    nodes.list = {node};
    mixin->setNodes({node});
    mixin->selectNode(node);
  }

  // A running session is disconnected; then everything goes, the core last.
  void shutDown() {
    if (!mird) return;
    // The route-mode probe may still be loading the core; it ends before the services go.
    (void)QCoro::waitFor(mird->ensureInitialized());
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (mird->session.isRunning) (void)QCoro::waitFor(mird->userDisconnect());
    mixin.reset();
    tunnel.reset();
    mird.reset();
    core.reset();
  }

  void toggle() { QCoro::waitFor(mixin->toggleConnection()); }

  int enginePid() {
    const auto status = core->queryRuntimeStatus();
    return status ? status->value("engine_pid", 0) : 0;
  }
  static bool processGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

  // The in-tunnel liveness probe: to the target through the session's HTTP listener, which only a
  // node that answers can reach.
  QCoro::Task<TunnelProbeOutcome> inTunnelProbe(std::optional<int> port) {
    ++livenessProbes;
    std::vector<std::string> hosts = {std::string(kStackTargetHost) + ":" + std::to_string(target.port())};
    auto probe = probeTunnelLiveness(port, std::move(hosts));
    co_return co_await std::move(probe);
  }

  std::size_t logged(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string allLines() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
  // When the first line containing `text` was logged.
  std::optional<std::chrono::steady_clock::time_point> loggedAt(const std::string& text) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return lineTimes[i];
    return std::nullopt;
  }

  IsolatedHome home;  // first: everything below may read the folders
  int socksPort = 0;
  int httpPort = 0;
  int serverPort = 0;
  std::unique_ptr<zuv::testing::PeerProcess> server;
  zuv::testing::LoopbackHttpTarget target;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> lineTimes;
  int livenessProbes = 0;
  test::ScriptedConnectivity links;  // a network is up
  RecordingCrashReport crashes;
  QuietPresenter quiet;
  EntryPool noPool;  // no collaborators: no scope, no pool
  FixedNodes nodes;
  std::unique_ptr<ZuvavOroz> core;
  std::unique_ptr<MirdCore> mird;
  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<ConnectionMixin> mixin;

 private:
  void note(std::string_view line) {
    lines.emplace_back(line);
    lineTimes.push_back(std::chrono::steady_clock::now());
  }
};

}  // namespace kq::test
