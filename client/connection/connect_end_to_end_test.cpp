// The connection as the app wires it, end to end: the stand-in core of this build with the
// service's own connect steps, the tunnel over it and the shell's connection model with a recording
// presenter. The node comes from a personal subscription (base64 share links on a loopback HTTP
// server); it points at a loopback vmess server whose host table alone knows the target host, so a
// fetch that arrives went through the tunnel. curl talks to both local listeners. HOME and the XDG
// folders are a temporary folder: settings and history are the test's own.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/connection_history.h"
#include "client/connection/connection_mixin.h"
#include "client/connection/connection_mixin_fixture.h"
#include "client/connection/mird_core.h"
#include "client/connection/testing/port_holders.h"
#include "client/connection/tunnel.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/classify/present_error.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/nodes/user_subscription_service.h"
#include "client/routing/outbound_builder.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/settings/settings_service.h"
#include "client/system_route/tun_preflight.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace zuv::testing;

constexpr const char* kUuid = "6f0b2d3e-4c5a-4f7b-9d8e-3a2f1b0c9d8e";
constexpr const char* kTargetHost = "target.kq.test";  // only the server's host table knows it
constexpr const char* kNodeName = "e2e-vmess";
constexpr std::int64_t kTransfer = 256 * 1024;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A vmess server on loopback with an access log on standard output and a host table that puts
// every "kq.test" host on 127.0.0.1.
std::unique_ptr<PeerProcess> startVmessServer(int port) {
  const Json inbound = {{"listen", "127.0.0.1"},
                        {"port", port},
                        {"protocol", "vmess"},
                        {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}};
  const Json config = {{"log", {{"loglevel", "warning"}, {"access", ""}}},
                       {"dns", {{"hosts", {{"domain:kq.test", "127.0.0.1"}}}}},
                       {"inbounds", Json::array({inbound})},
                       {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}}};
  return std::make_unique<PeerProcess>(engineProgram(), zuv::engineRunArguments(), port, config.dump());
}

// The personal subscription's body: one vmess share link, the whole text base64 as providers send it.
std::string subscriptionBody(int serverPort) {
  const Json link = {{"v", "2"},   {"ps", kNodeName}, {"add", "127.0.0.1"}, {"port", std::to_string(serverPort)},
                     {"id", kUuid}, {"aid", "0"},     {"net", "tcp"},       {"type", "none"},
                     {"tls", ""}};
  return base64("vmess://" + base64(link.dump()) + "\n");
}

// Sets HOME and the XDG folders to a temporary folder before any process-wide service reads them.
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
  }

 private:
  static void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
  test::TempDir dir_;
};

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "curl is needed";
    SettingsService& settings = SettingsService::instance();
    useTrafficLogRecordCheck(settings);
    test::waitFor(settings.init());
    socksPort = freeLoopbackPort();
    httpPort = freeLoopbackPort();
    while (httpPort == socksPort) httpPort = freeLoopbackPort();
    test::waitFor(settings.setLocalProxyPorts(socksPort, httpPort));

    serverPort = freeLoopbackPort();
    server = startVmessServer(serverPort);
    ASSERT_TRUE(server->ready()) << server->output();

    // The node, as the app gets it: the personal subscription's download through our HTTP client.
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    test::waitFor(subs.store->ensureInitialized());
    subscriptionServer.on("GET", "/sub", [this](const test::HttpRequest&) {
      return test::HttpResponse::text(200, subscriptionBody(serverPort));
    });
    test::waitFor(subscriptions.ensureLoaded());
    UserSubscriptionSource source;
    source.id = "mine";
    source.name = "mine";
    source.url = subscriptionServer.url("/sub");
    source.addedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    test::waitFor(subscriptions.addSource(source));
    const std::vector<ServerNode> fetched = test::waitFor(subscriptions.fetchAndParse(source));
    ASSERT_EQ(fetched.size(), 1u);
    node = fetched.front();
    ASSERT_EQ(node->name(), kNodeName);
    ASSERT_EQ(node->port(), serverPort);

    ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = KQ_BUILD_BIN_DIR;
    coreSetup.log = [](std::string_view) {};
    core = std::make_unique<ZuvavOroz>(coreSetup);

    MirdCoreSetup setup;
    setup.init.core = core.get();
    setup.init.log = [this](std::string_view line) { lines.emplace_back(line); };
    setup.crashReport = &crashes;
    setup.registerSessionSummary = false;
    setup.platformName = "Linux";
    setup.hooks.killSwitchSetting = [] { return false; };
    setup.hooks.crashReportSetting = [] { return true; };
    if (portWaitOnFakeClock()) setup.portEnvironment.clock = &portClock;
    // The chain exit is read from this test's personal-subscription service (chaining is off).
    auto parts = std::make_shared<ConnectStageParts>();
    parts->chainExitStatus = [this](OutboundChainCapability capability) {
      return subscriptions.chainExitStatus(capability);
    };
    parts->chainExitIsHostOwned = [this] { return subscriptions.chainExitIsHostOwned(); };
    setup.hooks.connectStages = parts;
    mird = std::make_unique<MirdCore>(std::move(setup));
    mird->useOwnConnectSteps();

    TunnelSetup tunnelSetup;
    tunnelSetup.manager = mird.get();
    tunnelSetup.log = [this](std::string_view line) { lines.emplace_back(line); };
    tunnel = std::make_unique<Tunnel>(std::move(tunnelSetup));

    ConnectionMixinSetup mixinSetup;
    mixinSetup.tunnel = tunnel.get();
    mixinSetup.presenter = &presenter;
    mixinSetup.entryPool = &pool;
    mixinSetup.subscriptions = &nodes;
    mixinSetup.platform = "Linux";
    mixinSetup.supersedeStartupAutoConnect = [] {};
    mixinSetup.hooks.recordSessionEvent = [this](const ConnectionSessionRecord& record) { events.push_back(record); };
    mixinSetup.hooks.log = [this](const std::string& line) { lines.push_back(line); };
    mixin = std::make_unique<ConnectionMixin>(std::move(mixinSetup));
    mixin->attach();
    nodes.list = {*node};
    mixin->setNodes({*node});
    mixin->selectNode(*node);
  }

  void TearDown() override {
    if (!mird) return;
    // The route-mode probe may still be loading the core; it ends before the services go.
    (void)test::waitFor(mird->ensureInitialized());
    test::drainEvents();
    if (mird->session.isRunning) test::waitFor(mird->userDisconnect());
    mixin.reset();
    tunnel.reset();
    mird.reset();
    core.reset();
  }

  // The port pre-check's wait for a held port runs on a fake clock the test moves on.
  virtual bool portWaitOnFakeClock() const { return false; }

  void setTunnelMode(TunnelMode mode) { test::waitFor(SettingsService::instance().setTunnelMode(mode)); }

  void toggle() { test::waitFor(mixin->toggleConnection()); }

  int enginePid() {
    const auto status = core->queryRuntimeStatus();
    return status ? status->value("engine_pid", 0) : 0;
  }
  static bool processGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

  // The body curl got for the target through a listener, checked byte by byte.
  struct Fetch {
    bool ok = false;
    std::string detail;
  };
  Fetch curlThrough(const std::vector<std::string>& proxyArgs) {
    const std::string url =
        "http://" + std::string(kTargetHost) + ":" + std::to_string(target.port()) + "/bytes/" + std::to_string(kTransfer);
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--max-time", "30"};
    args.insert(args.end(), proxyArgs.begin(), proxyArgs.end());
    args.push_back(url);
    const auto logFrom = server->output().size();
    const test::ChildRun run = test::runChild(args, outDir.file("curl.out"));
    Fetch fetch;
    if (!run.succeeded()) {
      fetch.detail = "curl failed with status " + std::to_string(run.status);
      return fetch;
    }
    if (static_cast<std::int64_t>(run.out.size()) != kTransfer) {
      fetch.detail = "received " + std::to_string(run.out.size()) + " bytes";
      return fetch;
    }
    for (std::int64_t i = 0; i < kTransfer; ++i) {
      if (run.out[static_cast<std::size_t>(i)] != targetByte(i)) {
        fetch.detail = "byte " + std::to_string(i) + " differs";
        return fetch;
      }
    }
    const std::string seen = std::string("tcp:") + kTargetHost + ":" + std::to_string(target.port());
    if (!test::waitUntil([&] { return server->output().find(seen, logFrom) != std::string::npos; }, 5s)) {
      fetch.detail = "the server's access log does not name the target: " + server->output().substr(logFrom);
      return fetch;
    }
    fetch.ok = true;
    return fetch;
  }
  Fetch viaSocks(int port) { return curlThrough({"--socks5-hostname", "127.0.0.1:" + std::to_string(port)}); }
  Fetch viaHttp(int port) { return curlThrough({"--proxy", "http://127.0.0.1:" + std::to_string(port)}); }

  std::size_t logged(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines)
      if (contains(line, text)) ++n;
    return n;
  }
  std::string allLines() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  // Connects through the toggle, fetches through both listeners, lets the status tick count the
  // bytes, disconnects through the toggle and checks what is left.
  void connectCarryAndDisconnect() {
    toggle();
    ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
    const int pid = enginePid();
    ASSERT_GT(pid, 0);
    const int socks = mird->session.socksPort;
    const int http = mird->session.httpPort;
    // The first tick sets the counters' baseline; what is carried after it is counted.
    ASSERT_TRUE(test::waitUntil([&] { return mixin->uptimeSeconds() >= 1; }, 15s));

    const Fetch bySocks = viaSocks(socks);
    EXPECT_TRUE(bySocks.ok) << bySocks.detail;
    const Fetch byHttp = viaHttp(http);
    EXPECT_TRUE(byHttp.ok) << byHttp.detail;

    // The 1 s tick reads the engine's counters into the totals.
    ASSERT_TRUE(test::waitUntil([&] { return mixin->downloadTotalMb() > 0; }, 15s))
        << "download " << mixin->downloadTotalMb() << " MiB, counters " << core->totalDownloadedBytes();
    EXPECT_GT(mixin->uploadTotalMb(), 0);

    toggle();
    EXPECT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
    EXPECT_FALSE(mird->session.isRunning);
    EXPECT_FALSE(core->isNativeRunning());
    EXPECT_EQ(mird->coreLifecycleState(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); })) << "engine " << pid << " still there";
    EXPECT_FALSE(portAccepts(socks));
    EXPECT_FALSE(portAccepts(http));

    const auto history = connectionHistoryRecords(SettingsService::instance());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].node, kNodeName);
    EXPECT_GT(history[0].uploadMb, 0);
    EXPECT_GT(history[0].downloadMb, 0);
    EXPECT_GE(history[0].durationSeconds, 1);
  }

  IsolatedHome home;  // first: everything below may read the folders
  test::FakeClock portClock;
  test::TempDir outDir;
  int socksPort = 0;
  int httpPort = 0;
  int serverPort = 0;
  std::unique_ptr<PeerProcess> server;
  LoopbackHttpTarget target;
  test::HttpServer subscriptionServer;

  // The personal-subscription service over a real secure store and our HTTP client.
  test::FakeClock subsClock;
  test::TempDir subsDir;
  test::StoreProcess subs{subsDir.file("shared_preferences.json"), subsClock, test::ScriptedMachine::absent()};
  FieldBackups& backups = installFieldBackups(*subs.store, subs.prefs, subsClock, subs.status);
  test::TestCa ca;
  NoAirportConfiguration noAirport;
  NameResolver resolver{subsClock, noAirport, "AIRPORT_00000000000A"};
  SecureSocketContextProvider tls{ca.certificate().certPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{subsClock, resolver, tls, pinning, reality};
  UserSubscriptionService subscriptions{*subs.store, http, subsClock};
  std::optional<ServerNode> node;

  std::vector<std::string> lines;
  test::RecordingCrashReport crashes;
  test::RecordingPresenter presenter;
  test::RecordingEntryPool pool;
  test::ScriptedNodes nodes;
  std::vector<ConnectionSessionRecord> events;
  std::unique_ptr<ZuvavOroz> core;
  std::unique_ptr<MirdCore> mird;
  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<ConnectionMixin> mixin;
};

TEST_F(ConnectEndToEnd, ProxyOnlyModeCarriesTrafficThroughBothListenersAndRecordsTheSession) {
  setTunnelMode(TunnelMode::proxyOnly);
  connectCarryAndDisconnect();
  EXPECT_EQ(logged("[MirdCore] connect() using proxy-only path"), 1u);
  EXPECT_TRUE(crashes.kinds().empty());
}

// The desktop system proxy has no backend in this build: the connect succeeds degraded.
TEST_F(ConnectEndToEnd, SystemProxyModeConnectsDegradedAndCarriesTrafficTheSameWay) {
  setTunnelMode(TunnelMode::systemProxy);
  connectCarryAndDisconnect();
  EXPECT_EQ(logged("[MirdCore] connect() using system proxy path"), 1u);
  EXPECT_TRUE(crashes.kinds().empty());
}

TEST_F(ConnectEndToEnd, TunModeIsRefusedAsUnsupportedAndNothingStarts) {
  setTunnelMode(TunnelMode::tun);
  toggle();
  EXPECT_EQ(mixin->status(), ConnectionStatus::error);
  // The text, then the diagnostic line of the error the failed event names.
  const ConnectionSessionRecord* failed = nullptr;
  for (const auto& record : events)
    if (record.event.type == ConnectionSessionEventType::failed) failed = &record;
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->event.reason, "platform_unsupported");
  ASSERT_TRUE(failed->traceId);
  const auto error = registeredError(*failed->traceId);
  ASSERT_TRUE(error);
  EXPECT_EQ(mixin->statusText(), "TUN mode is not available on this platform — please use System Proxy mode instead\n" +
                                     error->diagnosticLine(false));
  ASSERT_FALSE(presenter.toasts.empty());
  EXPECT_EQ(presenter.toasts.back().text, mixin->statusText());
  EXPECT_FALSE(core->isNativeRunning());
  EXPECT_EQ(enginePid(), 0);
  EXPECT_FALSE(mird->session.isRunning);
  EXPECT_FALSE(portAccepts(socksPort));
  EXPECT_FALSE(portAccepts(httpPort));
}

class ConnectEndToEndHeldPort : public ConnectEndToEnd {
 protected:
  bool portWaitOnFakeClock() const override { return true; }
};

// A foreign program on the SOCKS port: once the pre-check's wait for it ran out, this connect
// takes another port; the setting stays.
TEST_F(ConnectEndToEndHeldPort, APortHeldElsewhereGetsAReplacementForThisConnectOnly) {
  setTunnelMode(TunnelMode::systemProxy);
  auto holder = test::PortHoldingProcess::python(socksPort);
  ASSERT_TRUE(holder);
  auto pressed = [](ConnectionMixin* m) -> QCoro::Task<bool> {
    co_await m->toggleConnection();
    co_return true;
  };
  const auto waitedFrom = portClock.monotonicNow();
  ASSERT_TRUE(test::driveWithFakeClock(portClock, pressed(mixin.get())));
  EXPECT_GE(portClock.monotonicNow() - waitedFrom, 18s) << "the held port was not waited for";
  ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
  const int replacement = mird->session.socksPort;
  EXPECT_NE(replacement, socksPort);
  EXPECT_GT(replacement, 0);
  EXPECT_EQ(mird->session.httpPort, httpPort);
  EXPECT_EQ(SettingsService::instance().localSocksPort(), socksPort);
  EXPECT_EQ(SettingsService::instance().localHttpPort(), httpPort);
  const Fetch bySocks = viaSocks(replacement);
  EXPECT_TRUE(bySocks.ok) << bySocks.detail;
  toggle();
  EXPECT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
  EXPECT_FALSE(portAccepts(replacement));
  EXPECT_EQ(SettingsService::instance().localSocksPort(), socksPort);
}

// The engine killed from outside: the status check a health event asks for finds it gone, records
// one crash and the recovery connects again through the same steps.
TEST_F(ConnectEndToEnd, AnEngineKilledByPidIsRecoveredAfterAnImmediateStatusCheck) {
  setTunnelMode(TunnelMode::proxyOnly);
  toggle();
  ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
  const int pid = enginePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::waitUntil([&] { return !core->isNativeRunning(); }));

  mird->runStatusCheck();  // as a health event asks
  ASSERT_TRUE(test::waitUntil([&] { return mird->recovery.crashRecoveryActive || logged("Core engine stopped unexpectedly"); }))
      << allLines();
  ASSERT_TRUE(test::waitUntil(
      [&] { return !mird->recovery.crashRecoveryActive && mird->session.isRunning && core->isNativeRunning(); }, 30s))
      << allLines();
  const int newPid = enginePid();
  EXPECT_GT(newPid, 0);
  EXPECT_NE(newPid, pid);
  EXPECT_EQ(crashes.kinds(), (std::vector<std::string>{"core_unexpected_stop"}));
  EXPECT_EQ(logged("[MirdCore] Core crashed, recovery attempt 1/3"), 1u) << allLines();
  // Recovering lasts until the in-tunnel liveness probe hears the node; the shell shows it as a
  // connect in progress. That probe is not wired into the service here (its hook is empty), so the
  // test plays it: the node answers through the recovered listeners, then the flag is cleared as
  // the probe would clear it.
  EXPECT_TRUE(mird->recovery.failClosed);
  EXPECT_EQ(mixin->status(), ConnectionStatus::connecting);
  const Fetch bySocks = viaSocks(mird->session.socksPort);
  EXPECT_TRUE(bySocks.ok) << bySocks.detail;
  const Fetch byHttp = viaHttp(mird->session.httpPort);
  EXPECT_TRUE(byHttp.ok) << byHttp.detail;
  mird->setRecovering(false);
  EXPECT_TRUE(test::waitUntil([&] { return mixin->status() == ConnectionStatus::connected; })) << mixin->statusText();

  toggle();
  EXPECT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
  EXPECT_FALSE(core->isNativeRunning());
  EXPECT_EQ(mird->coreLifecycleState(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return processGone(newPid); }));
  EXPECT_EQ(crashes.kinds().size(), 1u);
}

}  // namespace
}  // namespace kq
