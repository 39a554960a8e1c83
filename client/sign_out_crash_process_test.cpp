// Sign-out cut short by a crash, in the real program: bramo signed in against the local test panel
// on an X server of its own, connected to a loopback vmess node, signs out as a user does it (the
// profile tab's "Sign out" pressed through the accessibility tree). A clean sign-out first names its
// durable writes of the store, each by what it changed; then, for each of them in turn, bramo is
// killed right after that write (SIGKILL, bramo alone, by a kill switch preloaded into it), and
// started again. The next start comes up signed out, having finished the sign-out: the panel has
// seen exactly one sign-out operation and revoked the session, nothing the sign-out removes is left
// in the store, no revocation is left pending, and no engine of either run is left.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <QtNetwork/QTcpSocket>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kPushButton;

const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");
const QString kProfile = QStringLiteral("Profile");
const QString kSignOut = QStringLiteral("Sign out");
constexpr const char* kStoreName = "shared_preferences.json";
// Set while a sign-out has not reached the panel.
constexpr const char* kRevocationPending = "storage_meta_v1_logout_revocation_pending";
// Set while a sign-out is under way, from before its first write to its end.
constexpr const char* kUnderway = "auth_sign_out_underway";

nlohmann::json readJson(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

std::set<std::string> keysOf(const nlohmann::json& store) {
  std::set<std::string> keys;
  if (store.is_object())
    for (const auto& [key, value] : store.items()) keys.insert(key);
  return keys;
}

// What one write did to the store: its entries added (+), removed (-) and changed (~).
std::string changeOf(const nlohmann::json& before, const nlohmann::json& after) {
  std::string change;
  for (const std::string& key : keysOf(after)) {
    if (!before.contains(key)) {
      change += " +" + key;
    } else if (before[key] != after[key]) {
      change += " ~" + key;
    }
  }
  for (const std::string& key : keysOf(before))
    if (!after.contains(key)) change += " -" + key;
  return change.empty() ? " (unchanged)" : change;
}

bool accepts(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return socket.waitForConnected(200);
}

class SignOutCrashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    const test::StackPorts ports = test::freeStackPorts();
    httpPort_ = ports.http;
    socksPort_ = ports.socks;
    server_ = test::startVmessServer(ports.node);
    ASSERT_TRUE(server_->ready()) << server_->output();
    shell_.addUser(test::vmessShareLink(ports.node) + "\n");
    // The local proxy only, on this test's own ports: the desktop's proxy is another test's subject.
    shell_.writeStore({{"settings_local_http_port", httpPort_},
                       {"settings_local_socks_port", socksPort_},
                       {"settings_tunnel_mode", "proxy_only"}});
  }

  void TearDown() override {
    shell_.program().stop();
    for (const auto& [pid, name] : started_)
      if (test::procStat(pid)) ::kill(pid, SIGKILL);
  }

  // The kill switch preloaded into every start: armed by a file of the test, it ends bramo right
  // after the `killAt`-th write of the store it counts (never, for 0).
  QStringList killSwitch(int killAt) const {
    return {QStringLiteral("LD_PRELOAD=") + QString::fromUtf8(KQ_WRITE_KILL_PRELOAD_PATH),
            // The sanitizers' runtime then comes after the switch, which needs none of it.
            QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS") +
                QStringLiteral(":verify_asan_link_order=0"),
            QStringLiteral("KQ_TEST_WRITE_KILL_FILE=") + QLatin1String(kStoreName),
            QStringLiteral("KQ_TEST_WRITE_KILL_ARMED=") + path(armed()),
            QStringLiteral("KQ_TEST_WRITE_KILL_KEPT=") + path(kept()),
            QStringLiteral("KQ_TEST_WRITE_KILL_AT=") + QString::number(killAt)};
  }
  fs::path armed() const { return switch_.path() / "armed"; }
  fs::path kept() const { return switch_.path() / "kept"; }
  static QString path(const fs::path& p) { return QString::fromStdString(p.string()); }

  pid_t programPid() { return static_cast<pid_t>(shell_.program().process().processId()); }

  // Signed in and connected; the engine it runs is remembered.
  void signInAndConnect(int killAt) {
    ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(killSwitch(killAt)));
    ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
    shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
    ASSERT_FALSE(HasFailure()) << "not connected";
    const auto below = test::descendantsOf(programPid());
    bool engine = false;
    for (const auto& [pid, name] : below) {
      started_.emplace(pid, name);
      engine = engine || name == "xray";
    }
    EXPECT_TRUE(engine) << "no engine below bramo: " << testing::PrintToString(below);
    ASSERT_TRUE(test::waitUntil([&] { return accepts(httpPort_) && accepts(socksPort_); }, 20s));
  }

  // From here the switch counts; the store as it was is kept as version 0, the panel's log marked.
  void arm() {
    fs::remove_all(kept());
    fs::create_directories(kept());
    fs::copy_file(shell_.storeFile(), kept() / "0");
    const std::vector<nlohmann::ordered_json> log = test::panelLog(shell_.panel());
    logMark_ = log.empty() ? 0 : log.back()["seq"].get<int>();
    std::ofstream(armed()).put('\n');
    outputMark_ = shell_.program().output().size();
  }

  // The Profile tab's page loads the account's data as it opens, which stores the validation time:
  // the counted writes begin once the store has been still for two seconds.
  void openProfile() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kProfile));
    std::string last = readJson(shell_.storeFile()).dump();
    int still = 0;
    for (int i = 0; i < 60 && still < 4; ++i) {
      std::this_thread::sleep_for(500ms);
      std::string now = readJson(shell_.storeFile()).dump();
      still = now == last ? still + 1 : 0;
      last = std::move(now);
    }
    ASSERT_GE(still, 4) << "the store never came to rest after the Profile tab opened";
  }

  void signOut() { ASSERT_NO_FATAL_FAILURE(shell_.press(kSignOut)); }

  int keptCount() const {
    int n = 0;
    while (fs::exists(kept() / std::to_string(n + 1))) ++n;
    return n;
  }
  // What the `n`-th counted write changed.
  std::string writeChange(int n) const {
    return changeOf(readJson(kept() / std::to_string(n - 1)), readJson(kept() / std::to_string(n)));
  }

  bool shownSinceMark(const char* line) {
    return shell_.program().output().indexOf(line, outputMark_) >= 0;
  }

  // The panel saw one sign-out since the mark: every "auth.logout" carries the same operation id,
  // and one of them was accepted (the session revoked).
  void expectOneSignOutSeen() {
    std::set<std::string> operations;
    int accepted = 0;
    int sent = 0;
    for (const auto& entry : test::entriesOfAction(shell_.panel(), "auth.logout")) {
      if (entry["seq"].get<int>() <= logMark_) continue;
      ++sent;
      operations.insert(test::headerOf(entry, "idempotency-key").value_or("(none)"));
      if (entry["answer"].is_object() && entry["answer"].value("c", -1) == 0) ++accepted;
    }
    EXPECT_EQ(operations.size(), 1u) << sent << " sign-outs sent: " << testing::PrintToString(operations);
    EXPECT_GE(accepted, 1) << "the panel accepted none of " << sent << " sign-outs";
  }

  bool revocationSettled() {
    const nlohmann::json store = readJson(shell_.storeFile());
    if (!store.is_object() || store.contains(kRevocationPending)) return false;
    for (const auto& entry : test::entriesOfAction(shell_.panel(), "auth.logout"))
      if (entry["seq"].get<int>() > logMark_ && entry["answer"].is_object() && entry["answer"].value("c", -1) == 0)
        return true;
    return false;
  }

  // Signed out, the revocation through: nothing the clean sign-out removed is in the store.
  void expectSignedOutForGood() {
    EXPECT_TRUE(test::waitUntil([&] { return revocationSettled(); }, 40s))
        << "the sign-out did not reach the panel, or its marker stays\n"
        << readJson(shell_.storeFile()).dump(1) << "\n" << shell_.program().output().constData();
    expectOneSignOutSeen();
    const std::set<std::string> left = keysOf(readJson(shell_.storeFile()));
    for (const std::string& key : sessionEntries_) EXPECT_FALSE(left.count(key)) << key << " of the old session is left";
  }

  // No engine of any run, and nothing listens on the listener ports, within 2 s.
  void expectNoEngine() {
    const auto engines = [&] {
      std::vector<pid_t> running;
      for (const auto& [pid, name] : started_)
        if (name == "xray" && test::procStat(pid)) running.push_back(pid);
      if (shell_.program().process().state() != QProcess::NotRunning)
        for (const auto& [pid, name] : test::descendantsOf(programPid()))
          if (name == "xray") running.push_back(pid);
      return running;
    };
    EXPECT_TRUE(test::waitUntil([&] { return engines().empty() && !accepts(httpPort_) && !accepts(socksPort_); }, 2s))
        << "engines left: " << testing::PrintToString(engines());
  }

  test::TempDir switch_;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  int socksPort_ = 0;
  int logMark_ = 0;
  qsizetype outputMark_ = 0;
  std::map<pid_t, std::string> started_;
  // The store's entries a clean sign-out removes.
  std::set<std::string> sessionEntries_;
  // Last: the program ends before the node does.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(SignOutCrashProcessTest, KilledAfterEachWriteOfTheSignOutTheNextStartIsSignedOutWithOneSignOutSeen) {
  // A clean sign-out: the sign-in screen, the revocation through, and the list of its writes.
  ASSERT_NO_FATAL_FAILURE(signInAndConnect(0));
  const std::set<std::string> signedIn = keysOf(readJson(shell_.storeFile()));
  ASSERT_NO_FATAL_FAILURE(openProfile());
  ASSERT_NO_FATAL_FAILURE(arm());
  ASSERT_NO_FATAL_FAILURE(signOut());
  ASSERT_TRUE(shell_.program().waitForOutputWhere([&] { return shownSinceMark("[ScreenProbe] sign-in shown"); }, 60s))
      << shell_.program().output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return revocationSettled() && !readJson(shell_.storeFile()).contains(kUnderway); },
                              40s))
      << readJson(shell_.storeFile()).dump(1);
  const int writes = keptCount();
  std::vector<std::string> changes;
  for (int n = 1; n <= writes; ++n) changes.push_back(writeChange(n));
  // The mark of a sign-out under way comes before its first write and goes with its last.
  ASSERT_GE(writes, 2);
  EXPECT_EQ(changes.front(), std::string(" +") + kUnderway);
  EXPECT_EQ(changes.back(), std::string(" -") + kUnderway);
  for (const std::string& key : signedIn)
    if (!keysOf(readJson(kept() / std::to_string(writes))).count(key)) sessionEntries_.insert(key);
  expectOneSignOutSeen();
  expectNoEngine();
  ASSERT_FALSE(HasFailure()) << testing::PrintToString(changes);
  shell_.program().stop();
  fs::remove(armed());

  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n) + " of " + std::to_string(writes) + ":" + changes[n - 1]);
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(n));
    ASSERT_NO_FATAL_FAILURE(openProfile());
    ASSERT_NO_FATAL_FAILURE(arm());
    ASSERT_NO_FATAL_FAILURE(signOut());
    QProcess& process = shell_.program().process();
    ASSERT_TRUE(process.waitForFinished(60000)) << "not killed\n" << shell_.program().output().constData();
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    ASSERT_EQ(keptCount(), n);
    EXPECT_EQ(writeChange(n), changes[n - 1]) << "killed after another write";
    expectNoEngine();
    fs::remove(armed());

    ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
    outputMark_ = 0;
    EXPECT_TRUE(shell_.program().waitForOutput("[ScreenProbe] sign-in shown", 60s))
        << shell_.program().output().constData();
    expectSignedOutForGood();
    EXPECT_FALSE(shownSinceMark("[ScreenProbe] shell shown")) << "the next start came up signed in";
    expectNoEngine();
    shell_.program().stop();
    ASSERT_FALSE(HasFailure()) << "a later row would meet what this one left";
  }
}

}  // namespace
}  // namespace kq
