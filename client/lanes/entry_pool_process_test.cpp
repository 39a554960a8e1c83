// The entry pools in the real program: bramo on an X server of its own, signed in against the local
// test panel, whose subscription names one vmess node by an origin host nobody resolves. The panel's
// pool for that host lists loopback vmess servers as members, so whatever a fetch through the local
// listener reaches went through an entry, and each member's access log says which one. A connect
// takes the best member; a new pool version, learnt from the header of another answer, moves the
// next connect; with lanes, a download-rule host goes over the public member and the rest over the
// dedicated one; and a program started again while the panel refuses pool reads connects through
// the entry it cached. The home screen's entry network card shows the panel's network hint, checks
// the network again on request, and a hint dismissed there stays away after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::kLabel;
using test::kPushButton;
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");
constexpr int kUserId = 1;  // the panel's only user: the one the shell signs in as
constexpr const char* kOriginHost = "origin.pool.invalid";
constexpr const char* kPoolId = "p1";
constexpr const char* kDownloadHost = "dl.kq.test";  // the download rule's host, reached on port 80
constexpr std::int64_t kTransfer = 64 * 1024;
// The entry network card's texts.
const QString kCheckAgain = QStringLiteral("Check again");
const QString kChecking = QString::fromUtf8("Checking…");
const QString kGotIt = QStringLiteral("Got it");
const QString kHint = QStringLiteral(
    "Your current network exit appears to be outside mainland China. If you are in mainland China, another proxy or "
    "VPN may affect entry point selection.");
const QString kDescription = QStringLiteral("Check the current network and refresh your entry point selection.");
const QString kStillSuitable = QStringLiteral("Check complete. Your current entry points are still suitable.");

bool isPoolRead(const Json& entry) {
  const std::string action = entry.value("action", Json()).is_string() ? entry["action"].get<std::string>() : "";
  return action == "entry.pool" || action == "entry.pool.page";
}

class EntryPoolProcessTest : public ::testing::Test {
 protected:
  struct Member {
    std::unique_ptr<zuv::testing::PeerProcess> server;
    int port = 0;
    std::string name;
  };

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    std::set<int> ports;
    while (ports.size() < 6) ports.insert(zuv::testing::freeLoopbackPort());
    auto port = ports.begin();
    httpPort_ = *port++;
    socksPort_ = *port++;
    const int originPort = *port++;
    for (const char* name : {"A", "B", "C"}) {
      Member member{test::startVmessServer(*port), *port, name};
      ++port;
      ASSERT_TRUE(member.server->ready()) << member.server->output();
      members_.push_back(std::move(member));
    }
    shell_.addUser(test::vmessShareLink(originPort, test::kStackNodeName, kOriginHost) + "\n");
    shell_.writeStore({{"settings_local_http_port", httpPort_},
                       {"settings_local_socks_port", socksPort_},
                       {"settings_tunnel_mode", "proxy_only"}});
  }

  Member& member(std::size_t index) { return members_.at(index); }
  Json entry(std::size_t index, int priority) const {
    return {{"addr", "127.0.0.1"}, {"port", members_.at(index).port}, {"priority", priority}};
  }
  // The pool of the node's origin host: `entries` in the panel's order.
  void setPool(const Json& entries, const Json& extra = Json::object()) {
    Json body = {{"user_id", kUserId},
                 {"pools", {{kPoolId, entries}}},
                 {"hosts", {{kOriginHost, kPoolId}}}};
    body.update(extra);
    shell_.panel().control("/entry-pools", body);
  }

  long lastLogSeq() {
    const auto log = test::panelLog(shell_.panel());
    return log.empty() ? 0 : log.back().value("seq", 0L);
  }
  std::vector<Json> poolReadsSince(long seq) {
    std::vector<Json> out;
    for (const Json& e : test::panelLog(shell_.panel()))
      if (e.value("seq", 0L) > seq && isPoolRead(e)) out.push_back(e);
    return out;
  }
  // Until the panel has answered a pool read made after `seq` with `status`.
  bool poolReadAnswered(long seq, int status, std::chrono::seconds limit) {
    return test::waitUntil(
        [&] {
          for (const Json& e : poolReadsSince(seq))
            if (e.value("status", Json()).is_number_integer() && e["status"].get<int>() == status) return true;
          return false;
        },
        limit);
  }

  void connect() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
    shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
    shell_.expectShown(kLabel, QStringLiteral("Connected"));
  }
  void disconnect() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kDisconnect));
    shell_.expectShown(kPushButton, kStart, {}, 30s);
  }

  // A fetch of `host`:`port` through the SOCKS listener is seen by `through` only.
  void expectCarriedBy(std::size_t through, const std::string& host, int port, bool answered = true) {
    SCOPED_TRACE("member " + member(through).name + " for " + host);
    std::vector<std::size_t> logFrom;
    for (const Member& m : members_) logFrom.push_back(m.server->output().size());
    zuv::testing::FetchOptions options;
    options.host = host;
    const auto received = zuv::testing::fetchViaSocks5(socksPort_, port, answered ? kTransfer : 1, options);
    if (answered) {
      EXPECT_EQ(received, kTransfer);
    }
    const std::string seen = "tcp:" + host + ":" + std::to_string(port);
    EXPECT_TRUE(test::waitUntil(
        [&] { return member(through).server->output().find(seen, logFrom[through]) != std::string::npos; }, 10s))
        << "member " << member(through).name << " did not carry it:\n"
        << member(through).server->output().substr(logFrom[through]);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i == through) continue;
      EXPECT_EQ(members_[i].server->output().find(seen, logFrom[i]), std::string::npos)
          << "member " << members_[i].name << " carried it too";
    }
  }
  void expectTargetCarriedBy(std::size_t through) { expectCarriedBy(through, test::kStackTargetHost, target_.port()); }

  std::string storeText() const {
    std::ifstream in(shell_.storeFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  zuv::testing::LoopbackHttpTarget target_;
  std::vector<Member> members_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  // Last: the program ends before the members and the target do.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(EntryPoolProcessTest, AFetchReachesTheBestMemberAndANewVersionMovesTheNextConnect) {
  setPool(Json::array({entry(1, 10), entry(0, 20)}));
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_TRUE(poolReadAnswered(0, 200, 60s)) << shell_.program().output().constData();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(expectTargetCarriedBy(0));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "entry_pool_connected.png"));

  // A drops out and C comes in above B: the version header of the next answer makes the program
  // read the pool again on its own, before any connect asks for it.
  const long changedAt = lastLogSeq();
  setPool(Json::array({entry(1, 10), entry(2, 30)}));
  ASSERT_TRUE(poolReadAnswered(changedAt, 200, 90s)) << "no pool read followed the new version";
  const Json context = poolReadsSince(changedAt).front()["request"]["p"].value("network_context", Json::object());
  EXPECT_EQ(context.value("recheck", true), false) << "the read was a network check, not the header's refresh";
  ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(expectTargetCarriedBy(2));
}

TEST_F(EntryPoolProcessTest, WithLanesADownloadRuleHostTakesThePublicMemberAndTheRestTheDedicatedOne) {
  const Json lanes = {
      {"v", 1},
      {"types", Json::array({{{"id", "d1"}, {"kind", "dedicated"}, {"fallback", "p1"}},
                             {{"id", "p1"}, {"kind", "public"}, {"fallback", "d1"}}})},
      {"unlabelled", "d1"},
      {"download_rules", Json::array({{{"domain", kDownloadHost}, {"match_kind", "exact"}, {"ports", {80}}}})},
      {"members",
       {{kPoolId, Json::array({{{"a", "127.0.0.1"}, {"p", member(0).port}, {"l", "d1"}},
                               {{"a", "127.0.0.1"}, {"p", member(1).port}, {"l", "p1"}}})}}}};
  setPool(Json::array({entry(0, 20), entry(1, 10)}), {{"lanes", lanes}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_TRUE(poolReadAnswered(0, 200, 60s)) << shell_.program().output().constData();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(expectTargetCarriedBy(0));
  // Nothing answers on port 80: the public member's access log alone tells where it went.
  ASSERT_NO_FATAL_FAILURE(expectCarriedBy(1, kDownloadHost, 80, false));
  ASSERT_NO_FATAL_FAILURE(expectTargetCarriedBy(0));
}

TEST_F(EntryPoolProcessTest, RestartedWhileThePanelRefusesPoolReadsItConnectsThroughTheCachedEntry) {
  setPool(Json::array({entry(1, 10), entry(0, 20)}));
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_TRUE(poolReadAnswered(0, 200, 60s)) << shell_.program().output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return storeText().find("entry_pool_snapshot") != std::string::npos; }, 30s))
      << "the pool was never cached";

  for (const char* action : {"entry.pool", "entry.pool.page"})
    shell_.panel().control("/faults", {{"kind", "status"}, {"status", 503}, {"action", action}, {"times", nullptr}});
  const long restartedAt = lastLogSeq();
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(expectTargetCarriedBy(0));
  const auto reads = poolReadsSince(restartedAt);
  EXPECT_FALSE(reads.empty()) << "the restarted program never asked for the pool";
  for (const Json& read : reads) EXPECT_NE(read.value("status", Json()), Json(200)) << read.dump();
}

TEST_F(EntryPoolProcessTest, TheNetworkCardChecksAgainAndADismissedHintStaysAwayAfterARestart) {
  const Json network = {{"policy_enabled", true}, {"source_region", "non_mainland_cn"}, {"observation", "fresh"},
                        {"hint_key", "hk-1"}};
  setPool(Json::array({entry(0, 10)}), {{"network", network}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  shell_.expectShown(kLabel, kHint, {}, 60s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "entry_network_hint.png"));

  // The panel holds the check's pool read until both buttons were seen waiting for it.
  for (const char* action : {"entry.pool", "entry.pool.page"})
    shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", action}});
  ASSERT_NO_FATAL_FAILURE(shell_.press(kCheckAgain));
  shell_.expectShown(kPushButton, kChecking, {QStringLiteral("--enabled"), QStringLiteral("no")}, 10s);
  shell_.expectShown(kPushButton, kGotIt, {QStringLiteral("--enabled"), QStringLiteral("no")}, 10s);
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "entry_network_checking.png"));
  shell_.panel().control("/faults/clear");
  shell_.expectShown(kLabel, kStillSuitable, {}, 30s);
  shell_.expectShown(kPushButton, kCheckAgain, {QStringLiteral("--enabled"), QStringLiteral("yes")});
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "entry_network_checked.png"));

  ASSERT_NO_FATAL_FAILURE(shell_.press(kGotIt));
  shell_.expectGone(kLabel, kHint);
  const long restartedAt = lastLogSeq();
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  // The restarted program read the pool, hint and all; the settings' card still describes the check only.
  ASSERT_TRUE(poolReadAnswered(restartedAt, 200, 60s)) << shell_.program().output().constData();
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  shell_.expectShown(kLabel, kDescription, {}, 30s);
  shell_.expectGone(kLabel, kHint);
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Home")));
  shell_.expectShown(kPushButton, kStart);
  shell_.expectGone(kLabel, kHint);
}

}  // namespace
}  // namespace kq
