// The routing rules pages in the real program, as a new user meets them: bramo on an X server of its
// own, signed in against the local test panel, opens Settings and its routing rules row; a rule
// source the panel knows is added by its URL (previewed first, then added), one of the airport's
// default groups is switched off and a rule file is imported as a new group through Qt's own file
// dialog. Connected to a loopback vmess node, a host of the file is blocked at the local listener;
// the host's rule deleted in the group's editor lets it through at once, by the same engine; the group is
// deleted at the end. Each step is checked where it lands: on the panel's own records, in the
// fetches through the listener and in the node's access log.
//
// Crash row: bramo SIGKILLed once an import's draft is on disk and its row says it is syncing,
// while the upload's first request waits at the panel; started again, the row shows the panel's
// record, and the panel holds the group once, with the file's two hosts.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/connection/testing/vmess_node.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::kCheckBox;
using test::kLabel;
using test::kPushButton;
// The panel's only user: the one the shell signs in as.
constexpr int kUserId = 1;
constexpr std::int64_t kTransfer = 64 * 1024;
const std::string kSourceUrl = "https://rules.panel.test/ads.list";
// The imported file's hosts: the node's host table names every host of kq.test.
constexpr const char* kFileBlockedHost = "blocked.kq.test";
constexpr const char* kFileOtherHost = "other.kq.test";
const QString kGroupName = QStringLiteral("blocked-hosts");
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");

class RuleSubscriptionsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    const test::StackPorts ports = test::freeStackPorts();
    httpPort_ = ports.http;
    server_ = test::startVmessServer(ports.node);
    ASSERT_TRUE(server_->ready()) << server_->output();
    shell_.panel().control("/rules/upstreams",
                           {{"url", kSourceUrl},
                            {"entries", Json::array({"ads.example.com", "tracker.example.net", "pixel.example.org"})},
                            {"recommended_default_action", "REJECT"}});
    shell_.addUser(test::vmessShareLink(ports.node) + "\n");
    // Listeners on this test's own ports and the local proxy only: the desktop's proxy is another
    // test's subject.
    shell_.writeStore({{"settings_local_http_port", ports.http},
                       {"settings_local_socks_port", ports.socks},
                       {"settings_tunnel_mode", "proxy_only"}});
    ruleFile_ = files_.file(kGroupName.toStdString() + ".txt");
    std::ofstream(ruleFile_) << "# hosts to keep away\n" << kFileBlockedHost << "\n" << kFileOtherHost << "\n";
  }

  Json panelRules() {
    return shell_.panel().controlGet("/rules/subscriptions?user_id=" + std::to_string(kUserId) +
                                     "&airport_id=" + shell_.panel().airportId());
  }
  std::optional<Json> panelGroup(const std::string& name) {
    const Json records = panelRules();
    for (const Json& s : records["subscriptions"])
      if (s.value("name", "") == name) return s;
    return std::nullopt;
  }
  // What a failed step shows: the panel's records and the program's output.
  std::string trail() { return panelRules().dump() + "\n" + shell_.program().output().toStdString(); }
  void screenshot(const char* name) {
    ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / name));
  }

  // Whether a fetch of the target named `host` through the HTTP listener arrived whole, and came
  // through the node (its access log names the host).
  struct Fetched {
    bool arrived = false;
    bool viaNode = false;
  };
  Fetched fetch(const std::string& host) {
    zuv::testing::FetchOptions options;
    options.host = host;
    const std::size_t logFrom = server_->output().size();
    Fetched fetched;
    fetched.arrived = zuv::testing::fetchViaHttpProxy(httpPort_, target_.port(), kTransfer, options) == kTransfer;
    const std::string seen = "tcp:" + host + ":" + std::to_string(target_.port());
    fetched.viaNode =
        test::waitUntil([&] { return server_->output().find(seen, logFrom) != std::string::npos; }, 2s);
    return fetched;
  }

  // The rule file chosen in Qt's own dialog, its lines without an action blocked, confirmed as a
  // new group under the suggested name; the summary shot as `shot`.
  void importRuleFile(const char* shot) {
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Import File")));
    ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("File name:"), ruleFile_.string()));
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Open")));
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("屏蔽")));
    shell_.expectShown(kLabel, QStringLiteral("确认导入规则文件"));
    ASSERT_NO_FATAL_FAILURE(screenshot(shot));
    ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("本地生效并同步")));
  }
  // Until the panel holds a request a hold keeps waiting (`held`), or none (`!held`).
  bool panelHolds(bool held) {
    return test::waitUntil([&] { return (shell_.panel().controlGet("/faults/held")["held"].get<int>() > 0) == held; },
                           30s);
  }

  // The engine below bramo (0 when there is none).
  pid_t engine() {
    const auto below = test::descendantsOf(static_cast<pid_t>(shell_.program().process().processId()));
    const auto found = std::find_if(below.begin(), below.end(), [](const auto& child) { return child.second == "xray"; });
    return found == below.end() ? 0 : found->first;
  }

  test::TempDir files_;
  fs::path ruleFile_;
  zuv::testing::LoopbackHttpTarget target_;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  int httpPort_ = 0;
  // Last: the program ends before the node and the target do.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(RuleSubscriptionsProcessTest, ARuleFileImportedAsAGroupBlocksItsHostUntilTheEditorUnblocksItWhileConnected) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Routing rules")));
  // A new user's page: the airport's default groups, all on, and nothing of the user's own.
  shell_.expectShown(kCheckBox, QStringLiteral("Enable 机场拦截"), {QStringLiteral("--checked"), QStringLiteral("yes")}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_new_user.png"));

  // A subscription by its URL: the preview is the panel's reading of the source, and nothing is
  // added before the user confirms.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Add Subscription")));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("URL"), kSourceUrl));
  ASSERT_NO_FATAL_FAILURE(shell_.typeInto(QStringLiteral("Name"), "Ads"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Preview")));
  shell_.expectShown(kPushButton, QStringLiteral("Add"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_preview.png"));
  EXPECT_TRUE(panelRules()["subscriptions"].empty()) << trail();
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Add")));
  shell_.expectShown(kCheckBox, QStringLiteral("Ads"), {QStringLiteral("--checked"), QStringLiteral("yes")}, 30s);
  Json records = panelRules();
  ASSERT_EQ(records["subscriptions"].size(), 1u) << records.dump();
  EXPECT_EQ(records["subscriptions"][0]["url"], kSourceUrl);
  EXPECT_EQ(records["subscriptions"][0]["name"], "Ads");
  EXPECT_EQ(records["subscriptions"][0]["entries"].size(), 3u) << records.dump();

  // One default group off: only that group's toggle changes on the panel.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Enable 机场拦截"), kCheckBox));
  shell_.expectShown(kCheckBox, QStringLiteral("Enable 机场拦截"), {QStringLiteral("--checked"), QStringLiteral("no")}, 30s);
  ASSERT_TRUE(test::waitUntil([&] { return panelRules()["toggles"].value("airport_block", true) == false; }, 30s))
      << trail();
  records = panelRules();
  EXPECT_EQ(records["toggles"].size(), 1u) << "only the switched group changed: " << records.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_list.png"));

  // The rule file through Qt's own dialog, its lines without an action blocked, as a new group
  // named after the file.
  ASSERT_NO_FATAL_FAILURE(importRuleFile("rule_subscriptions_process_import_summary.png"));
  shell_.expectShown(kCheckBox, kGroupName, {QStringLiteral("--checked"), QStringLiteral("yes")}, 30s);
  ASSERT_TRUE(test::waitUntil([&] { return panelGroup(kGroupName.toStdString()).has_value(); }, 30s))
      << trail();
  EXPECT_EQ((*panelGroup(kGroupName.toStdString()))["entries"].size(), 2u) << panelRules().dump();

  // Connected: the file's host gets nothing at the listener, a host it does not name comes through
  // the node.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Home")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(kPushButton, kDisconnect, {}, 60s);
  ASSERT_NE(engine(), 0);
  EXPECT_FALSE(fetch(kFileBlockedHost).arrived);
  const Fetched unnamed = fetch(test::kStackTargetHost);
  EXPECT_TRUE(unnamed.arrived && unnamed.viaNode);

  // The group's page, its editor unblocking the host while connected: applied to the running
  // engine, which carries the host through the node with no reconnect.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Routing rules")));
  shell_.expectShown(kCheckBox, kGroupName);
  // The user's rows lie below the default groups: the wheel brings them into the page's view.
  ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("560"),
                                                     QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("15"),
                                                     QStringLiteral("5")}));
  ASSERT_NO_FATAL_FAILURE(shell_.click(kGroupName));
  shell_.expectShown(kPushButton, QStringLiteral("编辑全部规则"));
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_detail.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("编辑全部规则")));
  shell_.expectShown(QStringLiteral("push button"), QStringLiteral("修改动作 domain:") + QString::fromLatin1(kFileBlockedHost));
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_editor.png"));
  const pid_t engineBeforeEdit = engine();
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("删除 domain:") + QString::fromLatin1(kFileBlockedHost)));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Delete")));
  shell_.expectShown(kLabel, QStringLiteral("本地分流规则已应用"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_editor_applied.png"));
  const Fetched unblocked = fetch(kFileBlockedHost);
  EXPECT_TRUE(unblocked.arrived && unblocked.viaNode);
  EXPECT_TRUE(fetch(kFileOtherHost).arrived == false) << "the file's other host stays blocked";
  // The engine of before still runs: by its own pid, not the lowest of bramo's children, since pids
  // wrap and a later child may have a smaller one.
  const auto below = test::descendantsOf(static_cast<pid_t>(shell_.program().process().processId()));
  const auto before = below.find(engineBeforeEdit);
  EXPECT_TRUE(before != below.end() && before->second == "xray")
      << "the rules reached the engine without a reconnect\n" << trail();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::optional<Json> group = panelGroup(kGroupName.toStdString());
        return group && group->dump().find(kFileBlockedHost) == std::string::npos;
      },
      30s))
      << trail();

  // The group deleted from the list: gone on the panel, the URL subscription kept.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Back to list")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("删除 ") + kGroupName));
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_delete_question.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("删除")));
  shell_.expectGone(kCheckBox, kGroupName, 30s);
  ASSERT_TRUE(test::waitUntil([&] { return !panelGroup(kGroupName.toStdString()).has_value(); }, 30s))
      << trail();
  EXPECT_TRUE(panelGroup("Ads").has_value()) << panelRules().dump();
}

TEST_F(RuleSubscriptionsProcessTest, AnImportKilledOnceItsDraftIsStoredSyncsOnceAfterTheRestart) {
  const QString syncing = QStringLiteral("Active locally · syncing to the cloud");
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Routing rules")));
  shell_.expectShown(kCheckBox, QStringLiteral("Enable 机场拦截"), {}, 30s);
  // The upload's first request is the panel's reading of the entries, which changes nothing there:
  // it waits at the panel until the holds are cleared.
  shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.preview_rule_entries"},
                                     {"times", nullptr}});
  ASSERT_NO_FATAL_FAILURE(importRuleFile("rule_subscriptions_process_crash_import_summary.png"));
  // The draft is stored before the upload asks the panel anything.
  ASSERT_TRUE(panelHolds(true)) << trail();
  shell_.expectShown(kLabel, syncing);
  ::kill(static_cast<pid_t>(shell_.program().process().processId()), SIGKILL);
  ASSERT_TRUE(shell_.program().process().waitForFinished(20000));
  shell_.panel().control("/faults/clear");
  ASSERT_TRUE(panelHolds(false));
  EXPECT_FALSE(panelGroup(kGroupName.toStdString()).has_value()) << trail();

  // Started again: the queued import uploads once more, and the row that said it was syncing
  // shows the panel's record.
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s)) << shell_.program().output().constData();
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Settings")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Routing rules")));
  ASSERT_TRUE(test::waitUntil([&] { return panelGroup(kGroupName.toStdString()).has_value(); }, 60s)) << trail();
  shell_.expectGone(kLabel, syncing, 60s);
  shell_.expectShown(kLabel, QStringLiteral("本地规则"));
  // One row: the draft gave way to the record, and the quota counts the group once.
  shell_.expectShown(kLabel, QStringLiteral("已启用 1/5 个订阅 · 2/500.0k 条目"));
  shell_.expectShown(kCheckBox, kGroupName, {QStringLiteral("--checked"), QStringLiteral("yes")});
  ASSERT_NO_FATAL_FAILURE(screenshot("rule_subscriptions_process_crash_synced.png"));
  const Json records = panelRules();
  EXPECT_EQ(std::count_if(records["subscriptions"].begin(), records["subscriptions"].end(),
                          [&](const Json& s) { return s.value("name", "") == kGroupName.toStdString(); }),
            1)
      << records.dump();
  ASSERT_TRUE(panelGroup(kGroupName.toStdString()).has_value());
  EXPECT_EQ((*panelGroup(kGroupName.toStdString()))["entries"].size(), 2u) << records.dump();
}

}  // namespace
}  // namespace kq
