/*
 * Exercises the chain-proxy page through its real widgets, with a service that runs on a stored
 * preferences file and, where a subscription is fetched, a local HTTP server. A test first stores
 * sources and, where it matters, the chain flag, queues the server's answers, and only then opens
 * the page, because opening waits for the load that uses them. It then calls the page's coroutines
 * or taps widgets and compares the error line, the rows, the service's state and the collected
 * answers. Widgets are found by object name, so those names are part of what the tests hold fixed.
 */
#include "client/connection/ui/chain_proxy_page.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/ui/app_toast.h"
#include "client/nodes/share_links.h"
#include "client/nodes/testing/personal_subscription_parts.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::HttpResponse;

// The part after # becomes the node's name, which the row and source checks rely on: this link
// gives "exit", the next "grpc". These two can serve as exits; the three links after them are
// refused.
constexpr const char* kVless = "vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#exit";
constexpr const char* kGrpc = "vless://11111111-2222-3333-4444-555555555555@g.test:443?security=none&type=grpc#grpc";
// VLESS like the two above, yet refused because of type=quic: suitability depends on the transport
// as well as the protocol.
constexpr const char* kQuic = "vless://11111111-2222-3333-4444-555555555555@q.test:443?type=quic#quic";
constexpr const char* kHysteria = "hysteria2://pw@h.test:443#hy";
// Refused with a different reason from the UDP and QUIC links, so the row test covers both refusal
// texts.
constexpr const char* kTovaque = "tovaque://pw@t.example:443#tv";

// Builds a capability by parsing a report. `tcpChain` sets only "supported"; "tcp" and
// "fail_closed" stay true, so a refusal for capability(false) comes from that one field.
OutboundChainCapability capability(bool tcpChain, std::vector<std::string> udpExits = {}) {
  // Starts as an explicit array because a default JSON value is null, and with no exits given
  // nothing would be pushed to turn it into a list.
  ordered_json exits = ordered_json::array();
  for (const auto& p : udpExits) exits.push_back(p);
  return OutboundChainCapability::parse(ordered_json{{"outbound_chain",
                                                      {{"schema_version", "1.0"},
                                                       {"supported", tcpChain},
                                                       {"config_field", "proxySettings.tag"},
                                                       {"max_hops", 2},
                                                       {"tcp", true},
                                                       {"udp", false},
                                                       {"fail_closed", true},
                                                       {"udp_exit_protocols", exits}}}});
}

// Shared set-up for the page tests. `parts` is declared first and so destroyed last: the page
// keeps references to its service and clock and must go before it.
class ChainProxyPageTest : public ::testing::Test {
 protected:
  // Opens a fresh page on the same `parts` and returns once its load has ended. It may be called
  // repeatedly in one test, which is how languages, widths and themes are looped over.
  void open(OutboundChainCapability cap, const char* language = "en", int width = 600) {
    // The page has two owners, this pointer and its Qt parent. Deleting it first detaches it from
    // the window; replacing the window first would delete the page as a child and leave the
    // pointer to delete it again.
    page.reset();
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    auto* layout = new QVBoxLayout(window.get());
    // Without margins the page gets the window's full width, so the 519 and 520 of the layout test
    // reach it unchanged.
    layout->setContentsMargins(0, 0, 0, 0);
    // The callback only records the answer and closes nothing, so the page is still there to
    // inspect after a choice or a cancel.
    page = std::make_unique<ChainProxyPage>(
        std::move(cap), parts.service, [this](bool saved) { answers.push_back(saved); }, window.get(), parts.clock);
    layout->addWidget(page.get());
    window->resize(width, 720);
    window->show();
    // The load is started here, as show() would do for a real dialog, so that the test can wait
    // for its end.
    test::waitFor(page->load());
    test::drainEvents();
  }
  void TearDown() override {
    // Same order as in open(): the page goes before the window that is its Qt parent.
    page.reset();
    window.reset();
    // A notice is not held by the fixture. One that outlives the window is deleted here, or a
    // later test could find it through currentAppToast().
    if (QWidget* notice = currentAppToast()) delete notice;
    test::drainEvents();
  }
  // Null when no descendant has that name or when it is not a T. Callers that dereference the
  // result directly need the widget to exist.
  template <typename T = QWidget>
  T* keyed(const char* key) const {
    return page->findChild<T*>(QString::fromLatin1(key));
  }
  // Visibility is judged relative to the page, whatever the state of the window. A missing widget
  // counts as not shown, so a false result does not prove that the widget exists.
  bool shown(const char* key) const {
    QWidget* w = keyed(key);
    return w && w->isVisibleTo(page.get());
  }
  std::string text(const char* key) const { return keyed<QLabel>(key)->text().toStdString(); }
  // No error and an empty error text read the same here; use errorText() to tell them apart.
  std::string error() const { return page->errorText().value_or(""); }
  // Collects the rows in list order by their numbered names, stopping at the first missing number.
  // Names count from 1 and the vector from 0, so rows()[1] is chain_proxy_node_2.
  std::vector<QWidget*> rows() const {
    std::vector<QWidget*> out;
    for (int i = 1;; ++i) {
      QWidget* row = page->findChild<QWidget*>(QStringLiteral("chain_proxy_node_%1").arg(i));
      if (!row) return out;
      out.push_back(row);
    }
  }
  static std::vector<std::string> rowTexts(QWidget* row) {
    std::vector<std::string> out;
    for (QLabel* label : row->findChildren<QLabel*>())
      if (auto* e = dynamic_cast<PlainTextLabel*>(label)) out.push_back(e->fullText().toStdString());
    return out;
  }
  void type(const std::string& link) { keyed<QLineEdit>("chain_proxy_import_field")->setText(QString::fromStdString(link)); }
  // Awaits the import directly instead of clicking the button, so the checks that follow see its
  // finished state.
  void importNow() {
    test::waitFor(page->importExit());
    test::drainEvents();
  }

  test::PersonalSubscriptionParts parts;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<ChainProxyPage> page;
  std::vector<bool> answers;
};

TEST_F(ChainProxyPageTest, ACoreWithoutSafeTcpChainingIsRefusedWithoutLoading) {
  const struct {
    const char* language;
    const char* refusal;
  } cases[] = {{"en", "The current app does not support safe two-hop TCP chaining."},
               {"zh_CN", "当前客户端不支持安全的两跳 TCP 链式代理。"}};
  for (const auto& c : cases) {
    open(capability(false), c.language);
    EXPECT_EQ(error(), c.refusal);
    EXPECT_EQ(text("chain_proxy_error"), c.refusal);
    // The page starts with loading set to true, so the early refusal has to clear it; otherwise
    // the loading indicator would stay.
    EXPECT_FALSE(page->loading());
    EXPECT_FALSE(shown("chain_proxy_loading"));
    EXPECT_TRUE(keyed("chain_proxy_refresh")->isEnabled());
    EXPECT_FALSE(parts.service.loaded()) << "the service is never loaded";
  }
}

TEST_F(ChainProxyPageTest, StoredSourcesAreFetchedOnceAndAFailureSaysSo) {
  test::HttpServer server;
  server.enqueue(HttpResponse::text(500, ""));
  parts.storeList({parts.source("a", server.url("/sub"))});
  open(capability(true));
  // One request although the answer was a 500: a failed fetch is not repeated by itself.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(shown("chain_proxy_empty_state"));
  // rfind with position 0 tests for a prefix. The code after the label is left open, so the test
  // does not depend on its value.
  EXPECT_EQ(error().rfind("Personal nodes could not be loaded. Refresh or import again.\nDiagnostic code: ", 0), 0u)
      << error();

  // Refresh answers with nodes now: the list shows them and the line goes.
  server.enqueue(HttpResponse::text(200, std::string(kVless) + "\n" + kGrpc));
  test::waitFor(page->refreshPersonalNodes());
  test::drainEvents();
  EXPECT_EQ(error(), "");
  EXPECT_FALSE(shown("chain_proxy_error"));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(text("chain_proxy_node_count"), "2 nodes");
  // A refresh that brings nothing says so without a code.
  server.enqueue(HttpResponse::text(200, "nothing here"));
  test::waitFor(page->refreshPersonalNodes());
  EXPECT_EQ(error(), "No personal nodes were returned.");
}

TEST_F(ChainProxyPageTest, RowsTellUsableExitsFromUnsuitableOnes) {
  // The source holds the links themselves, one per line, instead of a URL, so this test needs no
  // server.
  auto links = parts.source("p", std::string(kVless) + "\n" + kGrpc + "\n" + kHysteria + "\n" + kQuic + "\n" + kTovaque);
  parts.storeList({links});
  open(capability(true));
  const std::string udpOnly =
      "This node cannot be used as a chain exit. Choose a supported TCP node; Hysteria2, TUIC, WireGuard, and other "
      "UDP/QUIC nodes are unavailable.";
  // A usable row shows its source's name and protocol; an unsuitable one shows the reason in that
  // place. The grpc row still reads VLESS, since the transport is not part of the detail.
  const struct {
    const char* name;
    bool usable;
    std::string detail;
  } expected[] = {{"exit", true, "name-p · VLESS"},
                  {"grpc", true, "name-p · VLESS"},
                  {"hy", false, udpOnly},
                  {"quic", false, udpOnly},
                  {"tv", false, "This protocol does not advertise safe TCP chain-exit support."}};
  const auto shownRows = rows();
  // Stops the test on a wrong count, because the loop below indexes five rows.
  ASSERT_EQ(shownRows.size(), 5u);
  EXPECT_EQ(text("chain_proxy_node_count"), "5 nodes");
  EXPECT_EQ(text("chain_proxy_scroll_hint"), "Scroll to browse; drag the scrollbar to see more");
  auto* list = keyed<QScrollArea>("chain_proxy_node_list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(list->verticalScrollBar()->objectName(), QStringLiteral("chain_proxy_node_scrollbar"));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rowTexts(shownRows[i]), (std::vector<std::string>{expected[i].name, expected[i].detail})) << i;
    // Unsuitable rows must also refuse keyboard focus, not just taps.
    EXPECT_EQ(shownRows[i]->focusPolicy() != Qt::NoFocus, expected[i].usable) << i;
  }
  // A tap on an unsuitable row does nothing.
  test::tapWidget(shownRows[2]);
  test::drainEvents();
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(parts.service.chainEnabled());
  // Only Cancel while chaining is off and its flag readable.
  EXPECT_FALSE(shown("chain_proxy_disable"));
  EXPECT_TRUE(shown("chain_proxy_cancel"));
  EXPECT_FALSE(shown("chain_proxy_intent_unverified"));
}

TEST_F(ChainProxyPageTest, ImportValidatesReusesAndCleansUp) {
  test::HttpServer server;
  const std::string known = server.url("/known");
  parts.storeList({parts.source("k", known)});
  server.enqueue(HttpResponse::text(200, kVless));  // the opening's fetch
  open(capability(true));
  ASSERT_EQ(rows().size(), 1u);
  // Baseline taken after the opening's fetch, so the later comparison counts only requests caused
  // by the invalid input.
  const std::size_t opening = server.requests().size();

  const char* invalid = "Enter a valid HTTP(S) subscription URL or node share link.";
  for (const std::string bad : {"ftp://sub.example.com/list", "", "not a link"}) {
    type(bad);
    importNow();
    EXPECT_EQ(error(), invalid) << bad;
  }
  EXPECT_EQ(server.requests().size(), opening) << "nothing was requested";

  // The URL of a source fetches that source again and adds nothing.
  server.enqueue(HttpResponse::text(200, std::string(kVless) + "\n" + kGrpc));
  // The spaces around the URL have to be ignored for it to match the stored source "k".
  type("  " + known + " ");
  importNow();
  EXPECT_EQ(error(), "");
  EXPECT_EQ(parts.storedIds(), std::vector<std::string>{"k"});
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(keyed<QLineEdit>("chain_proxy_import_field")->text(), QString()) << "cleared after a success";

  const char* failed = "Import failed: the link is unreachable, invalid, or contains no supported nodes.";
  const struct {
    const char* name;
    HttpResponse answer;
  } failures[] = {{"no nodes", HttpResponse::text(200, "nothing")}, {"unreachable", HttpResponse::text(503, "")}};
  // A 200 answer without nodes fails just like a 503. In both cases the new source is removed,
  // while the typed link stays in the field for another try.
  for (const auto& f : failures) {
    server.enqueue(f.answer);
    type(server.url("/new"));
    importNow();
    EXPECT_EQ(error().rfind(std::string(failed) + "\nDiagnostic code: ", 0), 0u) << f.name << ": " << error();
    EXPECT_EQ(parts.storedIds(), std::vector<std::string>{"k"}) << f.name << ": the new source goes again";
    EXPECT_EQ(keyed<QLineEdit>("chain_proxy_import_field")->text().toStdString(), server.url("/new")) << f.name;
  }
  // An existing source whose fetch fails stays.
  server.enqueue(HttpResponse::text(500, ""));
  type(known);
  importNow();
  EXPECT_EQ(parts.storedIds(), std::vector<std::string>{"k"});

  // While an import runs, the button and Enter are inert and the button shows its progress.
  std::promise<void> gate;
  // The server holds this answer until the gate is set, which keeps the import in flight while the
  // busy state is checked.
  server.enqueue({.status = 200, .body = kVless, .release = gate.get_future().share()});
  type(server.url("/slow"));
  const std::size_t sent = server.requests().size();
  auto running = page->importExit();
  // Waits until the request has reached the server, so the checks below run in the middle of the
  // import.
  test::waitUntil([&] { return server.requests().size() == sent + 1; });
  EXPECT_TRUE(page->importing());
  EXPECT_FALSE(keyed("chain_proxy_import_button")->isEnabled());
  EXPECT_TRUE(shown("chain_proxy_import_progress"));
  EXPECT_FALSE(shown("chain_proxy_import_icon"));
  // Emits the signal directly, as Enter would. A second import would send another request and make
  // the count sent + 2.
  Q_EMIT keyed<QLineEdit>("chain_proxy_import_field")->returnPressed();
  test::drainEvents();
  gate.set_value();
  test::waitFor(std::move(running));
  test::drainEvents();
  EXPECT_EQ(server.requests().size(), sent + 1) << "Enter started no second import";
  EXPECT_FALSE(page->importing());
  EXPECT_TRUE(shown("chain_proxy_import_icon"));
  ASSERT_EQ(parts.service.sources().size(), 2u);
  // Removes the source just imported from /slow, so that "k" is alone again and the share link's
  // source lands at index 1.
  test::waitFor(parts.service.removeSource(parts.service.sources()[1].id));

  // A share link is parsed without a request and named after its first node.
  type(std::string(kVless));
  importNow();
  EXPECT_EQ(error(), "");
  ASSERT_EQ(parts.service.sources().size(), 2u);
  EXPECT_EQ(parts.service.sources()[1].name, "exit");
  EXPECT_EQ(parts.service.sources()[1].id.rfind("chain-", 0), 0u);
  EXPECT_FALSE(page->importing());
}

TEST_F(ChainProxyPageTest, ChoosingAnExitSavesAndClosesAFailedSaveStaysOpen) {
  parts.storeList({parts.source("p", std::string(kVless) + "\n" + kGrpc)});
  test::waitFor(parts.store().write(UserSubscriptionService::kChainFlagKey, "false"));
  open(capability(true));
  // The preferences file cannot grow now: the choice cannot be saved.
  {
    const auto size = std::filesystem::file_size(parts.dir.file("shared_preferences.json"));
    const test::FileSizeCap cap(size);
    test::tapWidget(rows()[1]);
    // Waiting inside the block keeps the size cap in force until the save has failed; leaving
    // earlier could let it succeed.
    test::waitUntil([&] { return page->errorText().has_value(); });
  }
  test::drainEvents();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(error().rfind("Unable to save chain-proxy settings. Please retry.\nDiagnostic code: ", 0), 0u) << error();
  EXPECT_FALSE(parts.service.chainEnabled());

  // Fetches the rows anew, because showing the error may have rebuilt the list and left earlier
  // pointers dangling.
  test::tapWidget(rows()[1]);
  test::waitUntil([&] { return !answers.empty(); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_TRUE(parts.service.chainEnabled());
  EXPECT_EQ(parts.service.sources()[0].chainExitNodeName, "grpc");
}

TEST_F(ChainProxyPageTest, DisableIsOfferedWhileTheHostOwnsAnExit) {
  auto source = parts.source("p", kVless);
  // The key is computed from the same link the source holds, so the loaded node matches it and its
  // row gets the selected mark.
  source.chainExitNodeKey = chainExitKey(parseShareLinks(kVless).at(0));
  source.chainExitNodeName = "exit";
  parts.storeList({source});
  test::waitFor(parts.store().write(UserSubscriptionService::kChainFlagKey, "true"));
  open(capability(true));
  ASSERT_TRUE(shown("chain_proxy_disable"));
  EXPECT_NE(rows()[0]->findChild<QLabel*>(QStringLiteral("chain_proxy_selected_mark")), nullptr);
  keyed<QPushButton>("chain_proxy_disable")->click();
  test::waitUntil([&] { return !answers.empty(); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(parts.service.chainEnabled());
  // Reads the flag back from the store, which shows that the change was saved and not just held by
  // the service.
  EXPECT_EQ(test::waitFor(parts.store().read(UserSubscriptionService::kChainFlagKey)), "false");
}

TEST_F(ChainProxyPageTest, AnUnreadableFlagWarnsAndOffersDisable) {
  parts.storeList({parts.source("p", kVless)});
  // Neither "true" nor "false", so the page cannot tell whether chaining is on. It warns and still
  // offers the way to turn it off.
  test::waitFor(parts.store().write(UserSubscriptionService::kChainFlagKey, "maybe"));
  open(capability(true));
  EXPECT_TRUE(shown("chain_proxy_intent_unverified"));
  EXPECT_EQ(text("chain_proxy_intent_unverified"),
            "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.");
  EXPECT_TRUE(shown("chain_proxy_disable"));
  keyed<QPushButton>("chain_proxy_cancel")->click();
  // Cancel answers false within the click itself, so no wait is needed before this check.
  EXPECT_EQ(answers, std::vector<bool>{false});
}

// The description is a static function of the capability and the language, so no page is opened.
// With no UDP exits it speaks of TCP only; with some, it names them by display name.
TEST_F(ChainProxyPageTest, ThePathNoticeNamesTheUdpExits) {
  EXPECT_EQ(ChainProxyPage::pathDescription(capability(true), false),
            "Path: current airport node → personal exit → target. Chain proxy handles proxied TCP traffic only; if "
            "either hop fails, the connection stops instead of falling back to direct.");
  const auto udp = capability(true, {"vless", "", "shadowsocks"});
  EXPECT_EQ(ChainProxyPage::pathDescription(udp, false),
            "Path: current airport node → personal exit → target. Chain proxy handles proxied TCP traffic, and UDP too "
            "when the exit is a VLESS or Shadowsocks node; UDP through other exits is blocked. If either hop fails, the "
            "connection stops instead of falling back to direct.");
  EXPECT_EQ(ChainProxyPage::pathDescription(udp, true),
            "流量路径：当前机场节点 → 个人出口 → 目标。链式代理处理经代理的 TCP 流量；出口为 VLESS、Shadowsocks "
            "节点时也转发 UDP，其他出口的 UDP 会被拦截。任一跳失败都会停止连接，不会改为直连。");
}

TEST_F(ChainProxyPageTest, ChineseTextsIncludingTheDiagnosticLabel) {
  test::HttpServer server;
  server.enqueue(HttpResponse::text(500, ""));
  parts.storeList({parts.source("a", server.url("/sub"))});
  open(capability(true), "zh_CN");
  EXPECT_EQ(text("chain_proxy_title"), "链式代理");
  EXPECT_EQ(text("chain_proxy_heading"), "选择个人出口");
  EXPECT_EQ(text("chain_proxy_empty_text"), "尚未导入个人节点");
  EXPECT_EQ(keyed<QPushButton>("chain_proxy_cancel")->text().toStdString(), "取消");
  EXPECT_EQ(error().rfind("个人节点暂时拉取失败，可刷新或重新导入。\n诊断码：", 0), 0u) << error();
}

TEST_F(ChainProxyPageTest, ImportControlsSitSideBySideFrom520) {
  for (const int width : {519, 520}) {
    open(capability(true), "en", width);
    const QRect field = keyed("chain_proxy_import_field")->geometry();
    const QRect button = keyed("chain_proxy_import_button")->geometry();
    // The button lying wholly below the field means stacked. At 519 both sides are true, at 520
    // both are false, which pins the switch to exactly kSideBySideFrom.
    EXPECT_EQ(button.top() > field.bottom(), width < 520) << width;
  }
}

TEST_F(ChainProxyPageTest, AResultAfterTheDialogClosedChangesNothing) {
  test::HttpServer server;
  std::promise<void> gate;
  server.enqueue({.status = 200, .body = kVless, .release = gate.get_future().share()});
  parts.storeList({parts.source("a", server.url("/sub"))});
  window = std::make_unique<QWidget>();
  // Built by hand because open() waits for the load to end, and this load cannot end before the
  // gate is set.
  page = std::make_unique<ChainProxyPage>(capability(true), parts.service, [](bool) {}, window.get(), parts.clock);
  auto loading = page->load();
  test::waitUntil([&] { return server.requests().size() == 1; });
  // Destroys the page while its load is still waiting for the answer; the coroutine then resumes
  // with no page left to update.
  page.reset();
  gate.set_value();
  test::waitFor(std::move(loading));
  // The service outlives the page and keeps the fetched node; only the page's share of the result
  // is dropped.
  EXPECT_EQ(parts.service.personalExitCandidates().size(), 1u);
}

TEST_F(ChainProxyPageTest, TheSettingsEntryOpensTheDialogAndNotesASavedChain) {
  parts.storeList({parts.source("p", kVless)});
  test::waitFor(parts.store().write(UserSubscriptionService::kChainFlagKey, "false"));
  window = std::make_unique<QWidget>();
  window->resize(900, 720);
  window->show();
  // Kept as a running task, since it finishes only once the dialog has an answer, which the tap
  // below gives.
  auto opened = openChainProxyPage(window.get(), capability(true), parts.service);
  QWidget* dialogPage = nullptr;
  // Row 1 appears only after the dialog has loaded, so finding it also tells that the list is
  // ready to be tapped.
  test::waitUntil([&] {
    dialogPage = window->findChild<QWidget*>(QStringLiteral("chain_proxy_node_1"));
    return dialogPage != nullptr;
  });
  ASSERT_NE(dialogPage, nullptr);
  ASSERT_NE(window->findChild<AppDialog*>()->findChild<QWidget*>(QStringLiteral("chain_proxy_dialog")), nullptr);
  test::tapWidget(dialogPage);
  EXPECT_TRUE(test::waitFor(std::move(opened)));
  QWidget* notice = currentAppToast();
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))
                ->text()
                .indexOf(QStringLiteral("Chain proxy saved. It will apply on the next connection or reconnect.")),
            -1);
}

TEST_F(ChainProxyPageTest, Screenshots) {
  auto selected = parts.source("p", std::string(kVless) + "\n" + kGrpc + "\n" + kHysteria);
  // Marks the first node as the exit, so one picture shows a selected row, another usable one and
  // an unsuitable one.
  selected.chainExitNodeKey = chainExitKey(parseShareLinks(kVless).at(0));
  parts.storeList({selected});
  test::waitFor(parts.store().write(UserSubscriptionService::kChainFlagKey, "true"));
  const struct {
    bool light;
    const char* language;
    const char* shot;
  } passes[] = {{true, "en", "chain_proxy_light"}, {false, "en", "chain_proxy_dark"}, {true, "ar", "chain_proxy_arabic"}};
  for (const auto& p : passes) {
    // Applied before the page is built, so each pass creates its widgets under the theme it is
    // meant to show.
    test::applyBuiltInTheme(p.light);
    open(capability(true, {"vless"}), p.language, 560);
    test::saveScreenshot(window.get(), QString::fromLatin1(p.shot));
  }
}

}  // namespace
}  // namespace kq
