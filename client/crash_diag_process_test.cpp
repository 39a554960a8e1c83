// Crashes and diagnostic packs of the real program, end to end: bramo on an X server of its own,
// signed in against the local test panel, with a loopback vmess node in its subscription.
// - With the debug core in its data folder (signed by this build, as the stand-in core is), the
//   toolbox's crash card ends the run with a SIGSEGV; the next start seals the core's note, uploads
//   it as a "native_signal" report and deletes it.
// - SIGKILLed while connected, the next start finds the running marker and a "previous_killed" pack
//   reaches the panel whole, without the node's name.
// - A connect the core refuses (its node's transport is one this core does not carry) gives a
//   "connect_failed" pack, sent in the panel's chunks and checked there by its digest; its document
//   names neither the node nor its address. (A node nobody listens on does not fail a connect: the
//   core's start opens the listeners without dialling the node.)
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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
using json = nlohmann::ordered_json;
using test::kLabel;
using test::kPushButton;

constexpr const char* kCanaryNode = "CanaryNode-5d20c4";
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");
// Where the build's data folder holds the core library the binding opens.
const fs::path kCoreInData = fs::path("plomtar_assets/assets/bin/linux") / "libzuvavoroz.so";

class CrashDiagProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    const test::StackPorts ports = test::freeStackPorts();
    node_ = ports.node;
    shell_.writeStore({{"settings_local_http_port", ports.http},
                       {"settings_local_socks_port", ports.socks},
                       {"settings_tunnel_mode", "proxy_only"}});
  }
  void TearDown() override { shell_.program().stop(); }

  void startNode() {
    server_ = test::startVmessServer(node_);
    ASSERT_TRUE(server_->ready()) << server_->output();
  }

  void connect() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
    shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
    ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] core running=yes", 20s))
        << shell_.program().output().constData();
  }

  void killOutright() {
    ::kill(static_cast<pid_t>(shell_.program().process().processId()), SIGKILL);
    ASSERT_TRUE(shell_.program().process().waitForFinished(20000));
  }

  // The packs the panel holds whose trigger is `trigger`, once one arrived complete.
  json completePack(const std::string& trigger, std::chrono::seconds limit) {
    json found;
    (void)test::waitUntil(
        [&] {
          const json held = shell_.panel().controlGet("/diag/packs");
          for (const auto& [id, pack] : held["packs"].items()) {
            if (pack.value("complete", false) && pack["meta"].value("trigger", "") == trigger) {
              found = pack;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // The notes the core left in the program's crash folder, sealed or not.
  std::vector<fs::path> coreNotes() {
    std::vector<fs::path> notes;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(shell_.program().home(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("signal-crash-") || name.starts_with("mird-panic-")) notes.push_back(it->path());
    }
    return notes;
  }

  int node_ = 0;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  // Last: the program ends before the node does.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(CrashDiagProcess, ASegfaultThroughTheDebugCoreReachesThePanelAtTheNextStartAsANativeSignal) {
  ASSERT_TRUE(fs::exists(shell_.program().dataDir() / kCoreInData)) << "the build's core is elsewhere";
  shell_.program().placeData(KQ_DEBUG_CORE, kCoreInData);
  shell_.program().placeData(std::string(KQ_DEBUG_CORE) + ".sig", kCoreInData.string() + ".sig");
  ASSERT_NO_FATAL_FAILURE(startNode());
  shell_.addUser(test::vmessShareLink(node_, kCanaryNode) + "\n");
  const std::string code = "604218";
  shell_.panel().control("/two-factor", {{"code", code}, {"expires_in", 600}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  // The core is loaded once a session ran; the crash card asks the loaded core for its triggers.
  ASSERT_NO_FATAL_FAILURE(connect());

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Tools")));
  shell_.expectShown(kPushButton, QStringLiteral("Start TCPing"));
  const auto tap = [&](const QString& name, int times) {
    const QString at = shell_.locate(kLabel, name, {QStringLiteral("--last")});
    ASSERT_FALSE(at.isEmpty());
    for (int i = 0; i < times; ++i) {
      // Away first: a synchronous move to where the pointer already is never ends.
      ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("1"), QStringLiteral("1")}));
      ASSERT_NO_FATAL_FAILURE(test::clickAt(shell_.x(), at));
      (void)test::waitUntil([] { return false; }, 300ms);  // taps apart, not a double click's pair
    }
  };
  ASSERT_NO_FATAL_FAILURE(tap(QStringLiteral("Toolbox"), 5));
  ASSERT_NO_FATAL_FAILURE(tap(QStringLiteral(
      "Network diagnosis, Wi-Fi security check, speed test, DNS lookup, DNS cache flush, Ping, TCPing"), 3));
  shell_.expectShown(kLabel, QStringLiteral("Verify debug access"), {}, 20s);
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("6-digit code"), code));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Verify")));
  shell_.expectShown(kLabel, QStringLiteral("Crash capture tests (QA only)"), {}, 20s);
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Trigger SIGSEGV")));
  shell_.expectShown(kLabel, QStringLiteral("Trigger SIGSEGV now?"), {}, 20s);
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Crash now")));
  ASSERT_TRUE(program.process().waitForFinished(30000)) << program.output().constData();
  EXPECT_EQ(program.process().exitStatus(), QProcess::CrashExit) << program.output().constData();
  ASSERT_EQ(coreNotes().size(), 1u) << "the core left no note";
  const std::string crashId = coreNotes().front().stem().string();
  ASSERT_TRUE(crashId.starts_with("signal-crash-")) << crashId;

  // A note younger than a few seconds may still be written to, so a start leaves it for the next.
  (void)test::waitUntil([] { return false; }, 6s);
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  json report;
  const bool arrived = test::waitUntil(
      [&] {
        report = shell_.panel().controlGet("/crash_reports")["reports"].value(crashId, json());
        return report.is_object();
      },
      60s);
  ASSERT_TRUE(arrived) << shell_.panel().controlGet("/crash_reports").dump(1) << "\n" << program.output().constData();
  EXPECT_EQ(report.value("crash_type", ""), "native_signal");
  EXPECT_NE(report.value("stack_trace", "").find("SIGSEGV"), std::string::npos) << report.dump(1);
  EXPECT_TRUE(test::waitUntil([&] { return coreNotes().empty(); }, 20s)) << "the uploaded note stayed";
  EXPECT_EQ(shell_.panel().controlGet("/crash_reports")["reports"].size(), 1u);
}

TEST_F(CrashDiagProcess, KilledWhileConnectedTheNextStartSendsAPreviousKilledPack) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  shell_.addUser(test::vmessShareLink(node_, kCanaryNode) + "\n");
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(killOutright());

  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  // A background pack waits out the merge window before its offer.
  const json pack = completePack("previous_killed", 120s);
  ASSERT_TRUE(pack.is_object()) << shell_.panel().controlGet("/diag/packs").dump(1) << "\n"
                                << shell_.program().output().constData();
  const json& document = pack["document"];
  EXPECT_EQ(document.value("kind", ""), "kq_diag_pack");
  EXPECT_EQ(document["trigger"].value("visibility", ""), "background");
  bool marked = false;
  for (const json& error : document["errors"])
    marked = marked || (error.value("context", "") == "previous-killed" && error.value("code", "") == "KQ-C207");
  EXPECT_TRUE(marked) << document["errors"].dump(1);
  EXPECT_EQ(pack.dump().find(kCanaryNode), std::string::npos);
}

TEST_F(CrashDiagProcess, AConnectTheCoreRefusesSendsAConnectFailedPackInCheckedChunks) {
  shell_.panel().control("/diag/chunk-bytes", {{"chunk_bytes", 256}});
  shell_.addUser(test::vmessShareLink(node_, kCanaryNode, "127.0.0.1", "h2") + "\n");
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));

  // A failure the user saw waits out the merge window before its offer.
  const json pack = completePack("connect_failed", 120s);
  ASSERT_TRUE(pack.is_object()) << shell_.panel().controlGet("/diag/packs").dump(1) << "\n"
                                << shell_.program().output().constData();
  EXPECT_EQ(pack.value("operation", ""), "client.diag.upload");
  EXPECT_GT(pack["chunks"].size(), 1u) << "sent whole, not in the asked chunks";
  const json& document = pack["document"];
  EXPECT_EQ(document.value("kind", ""), "kq_diag_pack");
  EXPECT_EQ(document["trigger"].value("visibility", ""), "user_visible");
  bool connectError = false;
  for (const json& error : document["errors"]) connectError = connectError || error.value("context", "") == "connect";
  EXPECT_TRUE(connectError) << document["errors"].dump(1);
  const std::string text = pack.dump();
  EXPECT_EQ(text.find(kCanaryNode), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1:" + std::to_string(node_)), std::string::npos);
}

}  // namespace
}  // namespace kq
