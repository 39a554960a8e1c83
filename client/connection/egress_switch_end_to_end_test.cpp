// Switching nodes on the stand-in core, end to end (client/connection/testing/connect_stack.h): the
// stand-in is a legacy core without the transactional egress interface, so it can never swap an
// egress in place. Two loopback vmess servers, A and B, each with its own access log; both nodes
// come from one personal subscription. Every fetch names a host of its own, so an access log tells
// which server carried which fetch (the liveness probe's host is another one).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/account/auto_connect_claim.h"
#include "client/account/startup_auto_connect.h"
#include "client/connection/connect_intent.h"
#include "client/connection/testing/connect_stack.h"
#include "client/connection/testing/personal_subscription.h"
#include "client/foundation/platform/app_paths.h"
#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/testing/egress_samples.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using namespace zuv::testing;

constexpr std::int64_t kTransfer = 64 * 1024;
constexpr const char* kNodeA = "node-a";
constexpr const char* kNodeB = "node-b";
// Hosts of the fetches before and after the switch; the servers' host table puts every "kq.test"
// host on loopback.
constexpr const char* kBeforeHost = "before.kq.test";
constexpr const char* kAfterHost = "after.kq.test";
constexpr const char* kGateRefusal = "[MirdCore] Transactional egress enqueue rejected: ffi_replay_abi_unavailable";

QCoro::Task<bool> answer(bool value) { co_return value; }

class EgressSwitchEndToEnd : public ::testing::Test, protected test::ConnectStack {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "curl is needed";
    ASSERT_EQ(prepare(), "");  // server A on serverPort
    serverPortB = freeLoopbackPort();
    while (serverPortB == serverPort || serverPortB == socksPort || serverPortB == httpPort) serverPortB = freeLoopbackPort();
    serverB = test::startVmessServer(serverPortB);
    ASSERT_TRUE(serverB->ready()) << serverB->output();

    const std::vector<ServerNode> fetched =
        subscription.fetch({test::vmessShareLink(serverPort, kNodeA), test::vmessShareLink(serverPortB, kNodeB)});
    ASSERT_EQ(fetched.size(), 2u);
    nodeA = fetched[0];
    nodeB = fetched[1];
    ASSERT_EQ(nodeA->name(), kNodeA);
    ASSERT_EQ(nodeA->port(), serverPort);
    ASSERT_EQ(nodeB->name(), kNodeB);
    ASSERT_EQ(nodeB->port(), serverPortB);

    test::waitFor(SettingsService::instance().setTunnelMode(TunnelMode::proxyOnly));
    Options options;
    options.stageParts = [this](ConnectStageParts& parts) { subscription.wireChainExit(parts); };
    wire(*nodeA, options);
    nodes.list = {*nodeA, *nodeB};
    mixin->setNodes({*nodeA, *nodeB});
    // As the subscription wiring does: connect-time recovery resolves the journal against these.
    tunnel->setFastLoadNodes([this] { return nodes.fetchNodes(false); });
  }

  void TearDown() override { shutDown(); }

  static RouteMode routeMode() { return SettingsService::instance().isGlobalRoute() ? RouteMode::global : RouteMode::rule; }

  // As the user connects.
  NodeSwitchOutcome connectTo(const ServerNode& node) {
    return test::waitFor(tunnel->connect(node, std::nullopt, true, routeMode()));
  }

  // Fetches from `host` through the session's HTTP listener; empty when the whole body came back intact.
  std::string fetchThroughHttpListener(const std::string& host) {
    const std::string url = "http://" + host + ":" + std::to_string(target.port()) + "/bytes/" + std::to_string(kTransfer);
    const test::ChildRun run =
        test::runChild({"/usr/bin/curl", "-sS", "--max-time", "30", "--proxy",
                        "http://127.0.0.1:" + std::to_string(mird->session.httpPort), url},
                       outDir.file("curl.out"));
    if (!run.succeeded()) return "curl failed with status " + std::to_string(run.status);
    if (static_cast<std::int64_t>(run.out.size()) != kTransfer) return "received " + std::to_string(run.out.size()) + " bytes";
    for (std::int64_t i = 0; i < kTransfer; ++i)
      if (run.out[static_cast<std::size_t>(i)] != targetByte(i)) return "byte " + std::to_string(i) + " differs";
    return {};
  }

  // Whether the server's access log names a connection to `host`.
  bool carried(const PeerProcess& peer, const std::string& host) const {
    return peer.output().find("tcp:" + host + ":" + std::to_string(target.port())) != std::string::npos;
  }

  // As the start-up auto-connect connects: not user-initiated.
  QCoro::Task<bool> connectAutomatically(ServerNode node, std::string intentId, RouteMode mode) {
    ++automaticConnects;
    const NodeSwitchOutcome outcome = co_await tunnel->connect(std::move(node), std::move(intentId), false, mode);
    co_return outcome.targetConnected;
  }

  std::string ledgerPath() const { return egressLedgerPath(appSupportDir()).string(); }

  test::TempDir outDir;
  test::PersonalSubscription subscription;
  int serverPortB = 0;
  std::unique_ptr<PeerProcess> serverB;
  std::optional<ServerNode> nodeA;
  std::optional<ServerNode> nodeB;
  int automaticConnects = 0;
};

// A to B while connected: the gate refuses the in-place switch, the connect stops A's engine and
// starts a new one for B, and B carries the next fetch while A carries none of it.
TEST_F(EgressSwitchEndToEnd, SwitchingNodesWhileConnectedIsRefusedByTheGateAndReconnectsInFull) {
  const NodeSwitchOutcome first = connectTo(*nodeA);
  ASSERT_TRUE(first.targetConnected) << allLines();
  const int enginePidA = enginePid();
  ASSERT_GT(enginePidA, 0);
  EXPECT_EQ(fetchThroughHttpListener(kBeforeHost), "");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, kBeforeHost); }, 5s)) << server->output();
  EXPECT_EQ(logged(kGateRefusal), 0u) << "a first connect never reaches the capability check";
  EXPECT_EQ(SettingsService::instance().lastUsedNode(), kNodeA);

  const NodeSwitchOutcome second = connectTo(*nodeB);
  ASSERT_TRUE(second.targetConnected) << allLines();
  EXPECT_FALSE(second.switchOutcome);
  EXPECT_EQ(logged(kGateRefusal), 1u) << allLines();
  // An empty journal armed the connect gate: the refusal is the core's, not a recovery debt's.
  EXPECT_EQ(logged("[Tunnel] Transactional egress recovery is not ready"), 0u) << allLines();
  EXPECT_EQ(logged("[MirdCore] connect() requested while core is already running; disconnecting current session first"),
            1u)
      << allLines();
  EXPECT_TRUE(test::waitUntil([&] { return processGone(enginePidA); })) << "A's engine " << enginePidA << " still there";
  const int enginePidB = enginePid();
  EXPECT_GT(enginePidB, 0);
  EXPECT_NE(enginePidB, enginePidA);
  ASSERT_TRUE(tunnel->currentNode());
  EXPECT_EQ(tunnel->currentNode()->name(), kNodeB);
  EXPECT_EQ(SettingsService::instance().lastUsedNode(), kNodeB);

  EXPECT_EQ(fetchThroughHttpListener(kAfterHost), "");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*serverB, kAfterHost); }, 5s)) << serverB->output();
  EXPECT_FALSE(carried(*server, kAfterHost)) << server->output();
  EXPECT_FALSE(carried(*serverB, kBeforeHost)) << serverB->output();
  EXPECT_TRUE(crashes.kinds().empty());
}

// An intent left in the ledger by an earlier run cannot be settled by a legacy core: start-up
// recovery stays fail-closed and the start-up auto-connect stays off, while the user's own connect
// still reconnects in full. Nothing settles or loses the intent on the way.
TEST_F(EgressSwitchEndToEnd, AStaleIntentKeepsTheAppFailClosedAndAUserConnectStillReconnectsInFull) {
  const TransactionalEgressJournalHandle ledger(ledgerPath());
  const EgressIntent stale = test::sampleIntent("op-left-by-a-crash");
  test::waitFor(ledger.writeNew(stale));
  const std::vector<EgressIntent> seeded = test::waitFor(ledger.read());
  ASSERT_EQ(seeded, std::vector<EgressIntent>{stale.normalized()});

  EXPECT_FALSE(test::waitFor(tunnel->recoverEgress({*nodeA, *nodeB})));

  // The start-up auto-connect to the last-used node asks the same recovery first.
  ConnectIntentRegistry intents;
  AutoConnectClaims claims;
  std::vector<ConnectionSessionEvent> events;
  StartupAutoConnect autoConnect(StartupAutoConnectParts{
      [] { return true; },
      [] { return std::optional<std::string>(kNodeA); },
      [] { return routeMode(); },
      [] { return TunnelMode::proxyOnly; },
      [] { return answer(false); },
      [this] { return nodes.fetchNodes(false); },
      [this](std::vector<ServerNode> list) { return tunnel->recoverEgress(std::move(list)); },
      [this] { return tunnel->isTunnelActive(); },
      [this] { return mird->hasConnectActivity(); },
      [](bool) {},
      [](bool) { return answer(false); },
      [this](ServerNode node, std::string intentId, RouteMode mode) {
        return connectAutomatically(std::move(node), std::move(intentId), mode);
      },
      intents,
      [&events](ConnectionSessionEvent event) { events.push_back(std::move(event)); },
      claims,
      Clock::system(),
  });
  test::waitFor(autoConnect.autoConnectOnLaunch(claims.claim()));
  EXPECT_EQ(automaticConnects, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, ConnectionSessionEventType::failed);
  EXPECT_EQ(events[1].reason, "startup_egress_recovery_blocked");
  EXPECT_FALSE(core->isNativeRunning());
  EXPECT_EQ(enginePid(), 0);

  const NodeSwitchOutcome connected = connectTo(*nodeA);
  ASSERT_TRUE(connected.targetConnected) << allLines();
  EXPECT_EQ(logged("[Tunnel] Transactional egress recovery is not ready; continuing with an ordered full reconnect"), 1u)
      << allLines();
  EXPECT_EQ(logged("[MirdCore] Connect gate stays closed: transactional egress journal has 1 pending entry to replay"), 1u)
      << allLines();
  EXPECT_EQ(logged("[Tunnel] Transactional egress recovery has debt but no cached nodes"), 0u) << allLines();
  EXPECT_EQ(fetchThroughHttpListener(kBeforeHost), "");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, kBeforeHost); }, 5s)) << server->output();

  // Stopped again, recovery still cannot prove anything: the intent is where it was.
  ASSERT_TRUE(test::waitFor(tunnel->disconnect()));
  EXPECT_FALSE(test::waitFor(tunnel->recoverEgress({*nodeA, *nodeB})));
  EXPECT_EQ(test::waitFor(ledger.read()), seeded);
}

}  // namespace
}  // namespace kq
