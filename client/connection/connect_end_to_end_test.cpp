// The connection as the app wires it, end to end (client/connection/testing/connect_stack.h): the
// stand-in core of this build with the service's own connect steps and liveness probe, the tunnel
// over it and the shell's connection model with a recording presenter. The node comes from a
// personal subscription (base64 share links on a loopback HTTP server); it points at a loopback vmess
// server whose host table alone knows the target host, so a fetch that arrives went through the
// tunnel. curl talks to both local listeners. HOME and the XDG folders are a temporary folder:
// settings and history are the test's own. The sign-out case adds the local test panel.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/account/auth_gate.h"
#include "client/account/auth_logout.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/connection/connection_mixin_fixture.h"
#include "client/connection/testing/connect_stack.h"
#include "client/connection/testing/personal_subscription.h"
#include "client/connection/testing/port_holders.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/platform/child_process.h"
#include "client/net/secure_socket_context.h"
#include "client/nodes/latency_test.h"
#include "client/support/cs_chat_service.h"
#include "client/support/network_tools.h"
#include "client/system_route/linux_tun_preflight.h"
#include "client/system_route/tun_preflight.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace zuv::testing;

constexpr const char* kTargetHost = test::kStackTargetHost;
constexpr const char* kNodeName = test::kStackNodeName;
constexpr std::int64_t kTransfer = 256 * 1024;
constexpr const char* kPassword = "secret-1";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


class ConnectEndToEnd : public ::testing::Test, protected test::ConnectStack {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "curl is needed";
    const std::string problem = prepare();
    ASSERT_EQ(problem, "");
    // The settings outlive a test in this process: each starts with no history and SOCKS on.
    test::waitFor(SettingsService::instance().clearConnectionHistory());
    test::waitFor(SettingsService::instance().setEnableSocksProxy(true));

    // The node, as the app gets it: the personal subscription's download through our HTTP client.
    const std::vector<ServerNode> fetched = subscription.fetch({test::vmessShareLink(serverPort)});
    ASSERT_EQ(fetched.size(), 1u);
    node = fetched.front();
    ASSERT_EQ(node->name(), kNodeName);
    ASSERT_EQ(node->port(), serverPort);

    Options options;
    options.presenter = &presenter;
    options.entryPool = &pool;
    if (portWaitOnFakeClock()) options.portClock = &portClock;
    // The chain exit is read from this test's personal-subscription service (chaining is off).
    options.stageParts = [this](ConnectStageParts& parts) { subscription.wireChainExit(parts); };
    options.sessionEvents = [this](const ConnectionSessionRecord& record) { events.push_back(record); };
    wire(*node, options);
  }

  void TearDown() override { shutDown(); }

  // The port pre-check's wait for a held port runs on a fake clock the test moves on.
  virtual bool portWaitOnFakeClock() const { return false; }

  void setTunnelMode(TunnelMode mode) { test::waitFor(SettingsService::instance().setTunnelMode(mode)); }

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

  // Connects through the toggle, fetches through both listeners (the HTTP one alone with SOCKS off:
  // then nothing listens on the SOCKS port), lets the status tick count the bytes, disconnects
  // through the toggle and checks what is left.
  // `whileConnected` looks at the session before it ends.
  void connectCarryAndDisconnect(const std::function<void()>& whileConnected = {}, bool socksOn = true) {
    toggle();
    ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
    // The session is claimed by the connect's request scope, whose id it carries from then on.
    const auto connected = std::find_if(events.begin(), events.end(), [](const ConnectionSessionRecord& record) {
      return record.event.type == ConnectionSessionEventType::connected;
    });
    ASSERT_NE(connected, events.end());
    EXPECT_TRUE(connected->event.intent.opId && isLowerHex(*connected->event.intent.opId, 10))
        << connected->event.intent.opId.value_or("none");
    const int pid = enginePid();
    ASSERT_GT(pid, 0);
    const int socks = mird->session.socksPort;
    const int http = mird->session.httpPort;
    // The first tick sets the counters' baseline; what is carried after it is counted.
    ASSERT_TRUE(test::waitUntil([&] { return mixin->uptimeSeconds() >= 1; }, 15s));

    if (socksOn) {
      const Fetch bySocks = viaSocks(socks);
      EXPECT_TRUE(bySocks.ok) << bySocks.detail;
    } else {
      EXPECT_FALSE(portAccepts(socks));
    }
    const Fetch byHttp = viaHttp(http);
    EXPECT_TRUE(byHttp.ok) << byHttp.detail;

    // The 1 s tick reads the engine's counters into the totals.
    ASSERT_TRUE(test::waitUntil([&] { return mixin->downloadTotalMb() > 0; }, 15s))
        << "download " << mixin->downloadTotalMb() << " MiB, counters " << core->totalDownloadedBytes();
    EXPECT_GT(mixin->uploadTotalMb(), 0);
    if (whileConnected) whileConnected();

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
    EXPECT_EQ(history[0].record.node, kNodeName);
    EXPECT_GT(history[0].record.uploadMb, 0);
    EXPECT_GT(history[0].record.downloadMb, 0);
    EXPECT_GE(history[0].record.durationSeconds, 1);
  }

  test::FakeClock portClock;
  test::TempDir outDir;
  test::PersonalSubscription subscription;
  std::optional<ServerNode> node;

  test::RecordingPresenter presenter;
  test::RecordingEntryPool pool;
  std::vector<ConnectionSessionRecord> events;
};

TEST_F(ConnectEndToEnd, ProxyOnlyModeCarriesTrafficThroughBothListenersAndRecordsTheSession) {
  setTunnelMode(TunnelMode::proxyOnly);
  connectCarryAndDisconnect();
  EXPECT_EQ(logged("[MirdCore] connect() using proxy-only path"), 1u);
  EXPECT_TRUE(crashes.kinds().empty());
}

// The stack's HTTP listener is on a free port, not the default the latency test starts with: the
// latency test, and the speed test that reads its port as the tools page wires it, reach the
// session's listener only because the connect points them there. Nothing listens on the default.
TEST_F(ConnectEndToEnd, TheLatencyAndSpeedTestsFollowTheSessionsHttpListener) {
  setTunnelMode(TunnelMode::proxyOnly);
  ASSERT_NE(httpPort, 21081);
  ASSERT_FALSE(portAccepts(21081));
  test::TestCa ca;
  test::HttpServer endpoint{test::TlsServerOptions{.certificate = ca.issue()}};
  endpoint.on("GET", "/__down", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = std::string(1'000'000, 'x'), .chunked = true};
  });
  SecureSocketContextProvider roots{ca.certificate().certPem};

  toggle();
  ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
  EXPECT_EQ(LatencyTest::instance().httpPort, mird->session.httpPort);

  NetworkToolsPlatform platform = NetworkToolsPlatform::system(Clock::system());
  platform.tlsRoots = &roots;
  platform.localProxyPort = [] { return std::optional<std::uint16_t>(LatencyTest::instance().httpPort); };
  NetworkToolsSettings settings;
  settings.sizedDownloadOrigin = settings.fileDownloadOrigin = settings.datDownloadOrigin = endpoint.url("");
  const AppLocalizationsEn texts;
  NetworkTools tools(std::move(platform), std::move(settings), texts, Clock::system());
  const std::optional<std::string> text = test::waitFor(tools.runSpeedTest(SpeedTestMode::quick));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Downloaded data: 0.95 MB"), std::string::npos) << *text;
  EXPECT_EQ(endpoint.requests().size(), 1u);

  toggle();
  EXPECT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
}

// The desktop's proxy (GNOME's settings, kept in the test's own folder) points at the listeners
// for the session and is given back after it: HTTP and HTTPS at the HTTP listener, SOCKS at the
// SOCKS listener, or at nothing while that listener is off.
class ConnectEndToEndSystemProxy : public ConnectEndToEnd {
 protected:
  static std::string gsettings(std::vector<std::string> arguments) {
    const ChildProcessResult result = runChildProcessSync("gsettings", std::move(arguments));
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return std::string(trimmed(result.standardOutput));
  }

  void sessionWithSocks(bool socksOn) {
    setTunnelMode(TunnelMode::systemProxy);
    test::waitFor(SettingsService::instance().setEnableSocksProxy(socksOn));
    const std::string before = gsettings({"list-recursively", "org.gnome.system.proxy"});
    connectCarryAndDisconnect(
        [&] {
          const std::string http = std::to_string(mird->session.httpPort);
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), http);
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'");
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "port"}), http);
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "host"}), socksOn ? "'127.0.0.1'" : "''");
          EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}),
                    socksOn ? std::to_string(mird->session.socksPort) : "0");
        },
        socksOn);
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
    EXPECT_EQ(gsettings({"list-recursively", "org.gnome.system.proxy"}), before);
    EXPECT_EQ(logged("[MirdCore] connect() using system proxy path"), 1u);
    EXPECT_TRUE(crashes.kinds().empty());
  }
};

TEST_F(ConnectEndToEndSystemProxy, SystemProxyModeSetsTheDesktopProxyForTheSessionAndGivesItBack) {
  sessionWithSocks(true);
}

TEST_F(ConnectEndToEndSystemProxy, WithTheSocksListenerOffTheDesktopsSocksProxyPointsAtNothing) {
  sessionWithSocks(false);
}

// Settings that keep nothing (gsettings' memory backend exits 0 on every write): the read-back
// after the apply fails, and the session still carries traffic through its listeners, marked
// degraded with the mismatch as its reason.
TEST_F(ConnectEndToEnd, ADesktopThatKeepsNoProxySettingsGivesADegradedSessionThatStillWorks) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  setTunnelMode(TunnelMode::systemProxy);
  connectCarryAndDisconnect([&] {
    EXPECT_TRUE(mird->session.systemProxyDegraded);
    ASSERT_TRUE(mird->session.systemProxyDegradedReason);
    EXPECT_NE(mird->session.systemProxyDegradedReason->find("Linux proxy verify mismatch after apply"), std::string::npos)
        << *mird->session.systemProxyDegradedReason;
  });
}

TEST_F(ConnectEndToEnd, TunModeIsRefusedAsUnsupportedAndNothingStarts) {
  // With CAP_NET_ADMIN the stand-in's TUN is offered and would take this machine's own routes;
  // the TUN session runs in network namespaces of its own in the stand-in's tests.
  if (LinuxTunPreflight::processHoldsNetAdmin()) GTEST_SKIP() << "this process may create TUN devices";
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
  // connect in progress. The status tick's probe asks for the target through the recovered HTTP
  // listener: only the node can reach it.
  EXPECT_TRUE(mird->recovery.failClosed);
  EXPECT_EQ(mixin->status(), ConnectionStatus::connecting);
  const auto logFrom = server->output().size();
  mird->livenessTick();
  ASSERT_TRUE(test::waitUntil([&] { return !mird->recovery.failClosed; }, 30s)) << allLines();
  EXPECT_GE(livenessProbes, 1);
  EXPECT_EQ(mird->liveness.lastLivenessResult->toString(), "ok");
  EXPECT_TRUE(contains(server->output().substr(logFrom), std::string("tcp:") + kTargetHost)) << server->output();
  EXPECT_EQ(logged("[MirdCore] Tunnel answered \xE2\x80\x94 refunding recovery budget (was 1/3)"), 1u) << allLines();
  EXPECT_EQ(mird->recovery.recoveryAttempts, 0);
  EXPECT_TRUE(test::waitUntil([&] { return mixin->status() == ConnectionStatus::connected; })) << mixin->statusText();
  const Fetch bySocks = viaSocks(mird->session.socksPort);
  EXPECT_TRUE(bySocks.ok) << bySocks.detail;
  const Fetch byHttp = viaHttp(mird->session.httpPort);
  EXPECT_TRUE(byHttp.ok) << byHttp.detail;

  toggle();
  EXPECT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
  EXPECT_FALSE(core->isNativeRunning());
  EXPECT_EQ(mird->coreLifecycleState(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return processGone(newPid); }));
  EXPECT_EQ(crashes.kinds().size(), 1u);
}

// The panel's user information as the gate asks for it to verify the saved session: accepted.
class SignedInUsers : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override { co_return UserInfo{}; }
};

// One signed-in installation at the local test panel, and the gate's sign-out over it as the app
// wires it: the tunnel's disconnect and state, then the account's revocation at the panel.
class ConnectEndToEndSignOut : public ConnectEndToEnd {
 protected:
  void SetUp() override {
    ConnectEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    accountClock.setNow(std::chrono::system_clock::now());
    panel.control("/users", {{"email", "ada@example.test"}, {"password", kPassword}});
    account = std::make_unique<test::AuthClient>(
        test::PanelEndpoint{panel.origins()[0], panel.caPem(), panel.airportId()}, accountDir.file("shared_preferences.json"),
        accountClock);
    chat = std::make_unique<CsChatService>(account->identity.store.prefs, accountDir.path());
    prerequisites.complete();
  }
  void TearDown() override {
    gate.reset();
    ConnectEndToEnd::TearDown();
  }

  // As the sign-in form does it: a new login generation first.
  Json signIn() {
    const std::int64_t generation = follow(cache.nextGeneration());
    return test::waitFor(account->lifecycle.run("auth.login", {{"e", "ada@example.test"}, {"k", kPassword}}, generation));
  }
  std::int64_t follow(std::int64_t generation) {
    account->identity.scope.loginGeneration_ = generation;
    return generation;
  }
  QCoro::Task<void> revoke(std::int64_t generation) {
    QCoro::Task<Json> sending = account->lifecycle.run("auth.logout", Json::object(), follow(generation));
    co_await std::move(sending);
  }

  AuthGateParts gateParts() {
    AuthGateParts p{Clock::system(), cache, users, ConnectFences::instance(), prerequisites.future()};
    // The start-up check finds the session the installation holds.
    p.securityInitialize = []() -> QCoro::Task<SecurityOutcome> { co_return SecurityOutcome{true, std::nullopt}; };
    p.httpReady = []() -> QCoro::Task<void> { co_return; };
    p.sessionToken = [this] { return account->identity.keys.sessionToken(); };
    p.readLastValidated = [this] { return lastValidated; };
    p.writeLastValidated = [this](std::int64_t ms) { lastValidated = ms; };
    p.airportId = [this] { return panel.airportId(); };
    p.claims = &claims;
    // As the app wires them: the tunnel's own disconnect and state.
    p.disconnectTunnel = [this] { return tunnel->disconnect(); };
    p.tunnelActive = [this]() -> QCoro::Task<bool> { co_return tunnel->isTunnelActive(); };
    p.serverLogout = [this] {
      engineDownAtRevocation = !tunnel->isTunnelActive() && !core->isNativeRunning();
      return AuthApi::logout({cache, [] { return trueTask(); }, [this](std::int64_t generation) { return revoke(generation); },
                              *chat, [this] { account->middleware.resetSession(); }, [this] { return pool.clearOnLogout(); },
                              account->config});
    };
    p.debugLog = [this](const std::string& line) { lines.push_back(line); };
    return p;
  }
  static QCoro::Task<bool> trueTask() { co_return true; }

  test::TestPanel panel;
  test::FakeClock accountClock;
  test::TempDir accountDir;
  std::unique_ptr<test::AuthClient> account;
  std::unique_ptr<CsChatService> chat;
  SessionDataCache cache{accountClock};
  SignedInUsers users;
  AutoConnectClaims claims;
  std::optional<std::int64_t> lastValidated;
  bool engineDownAtRevocation = false;
  Completer<void> prerequisites;
  std::unique_ptr<AuthGate> gate;
};

TEST_F(ConnectEndToEndSignOut, SigningOutWhileReallyConnectedTearsTheTunnelDownAndLeavesNoEngine) {
  const Json signedIn = signIn();
  const auto logins = test::entriesOfAction(panel, "auth.login");
  ASSERT_EQ(logins.size(), 1u);
  ASSERT_EQ(logins[0]["answer"]["c"], 0) << logins[0].dump();
  ASSERT_TRUE(test::waitFor(account->identity.keys.sessionToken()));

  setTunnelMode(TunnelMode::proxyOnly);
  toggle();
  ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines();
  const int pid = enginePid();
  ASSERT_GT(pid, 0);
  const int socks = mird->session.socksPort;
  const int http = mird->session.httpPort;
  const Fetch bySocks = viaSocks(socks);
  ASSERT_TRUE(bySocks.ok) << bySocks.detail;

  gate = std::make_unique<AuthGate>(gateParts());
  gate->initState();
  ASSERT_TRUE(test::waitUntil([&] { return gate->view() == AuthGate::View::shell; })) << allLines();
  ASSERT_TRUE(gate->authenticated());
  test::waitFor(gate->logout());

  EXPECT_FALSE(gate->authenticated());
  EXPECT_FALSE(gate->logoutInProgress());
  EXPECT_EQ(gate->view(), AuthGate::View::signIn);
  EXPECT_FALSE(tunnel->isTunnelActive());
  EXPECT_FALSE(mird->session.isRunning);
  EXPECT_FALSE(core->isNativeRunning());
  EXPECT_EQ(mird->coreLifecycleState(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); })) << "engine " << pid << " still there";
  EXPECT_FALSE(portAccepts(socks));
  EXPECT_FALSE(portAccepts(http));
  EXPECT_TRUE(test::waitUntil([&] { return mixin->status() == ConnectionStatus::disconnected; })) << mixin->statusText();

  // The session ended at the panel too, once the tunnel was down.
  EXPECT_TRUE(engineDownAtRevocation);
  const auto logouts = test::entriesOfAction(panel, "auth.logout");
  ASSERT_EQ(logouts.size(), 1u) << allLines();
  EXPECT_EQ(logouts[0]["request"]["s"], signedIn["s"]);
  EXPECT_EQ(logouts[0]["answer"]["c"], 0);
  EXPECT_EQ(test::waitFor(account->identity.keys.sessionToken()), std::nullopt);
  EXPECT_TRUE(crashes.kinds().empty());
}

}  // namespace
}  // namespace kq
