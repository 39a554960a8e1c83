/*
 * Drives the tools page through its widgets, found by object name, as a user would: type in a
 * field, click a run button, read the result label. Name lookups go to a resolver that answers
 * when the test completes it, which lets a test hold a lookup in its running state. The rest of
 * the platform is the system's own, so the TCPing tests connect to a listener on the loopback
 * address. Waiting for a run button to be enabled again is how the tests detect the end of a run.
 * The last two tests also save pictures of the page.
 */
#include "client/support/ui/tools_page.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QTcpServer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/support/ui/tools_page_frame.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

const AppLocalizationsEn kTexts;

// A resolver the test answers by hand.
struct HeldResolver {
  // Shared ownership lets a test put a new completer here while an earlier lookup still waits on
  // the old one's future. Completing it answers the lookups that were started against it.
  std::shared_ptr<Completer<std::vector<std::string>>> pending = std::make_shared<Completer<std::vector<std::string>>>();
  std::vector<std::string> asked;
};

// The resolve callback keeps a reference to the resolver, so the resolver must outlive the page.
// The tests declare it before the page or its window for that reason.
ToolsPageParts scriptedParts(HeldResolver& resolver) {
  ToolsPageParts parts;
  parts.platform = NetworkToolsPlatform::system(Clock::system());
  // The host is recorded before the wait, so a test can check what was asked while the answer is
  // still held back.
  parts.platform.resolve = [&resolver](std::string host) -> QCoro::Task<std::vector<std::string>> {
    resolver.asked.push_back(host);
    // The future is held in a local, which ties this call to the completer that was pending when
    // it began, even if the test swaps in another.
    const SharedTask<std::vector<std::string>> answer = resolver.pending->future();
    co_return co_await answer;
  };
  parts.settings.testDomain = "probe.test";
  parts.settings.probeAddress = "127.0.0.1";
  parts.settings.probeTimeout = 1s;
  return parts;
}

// The id must belong to a card on the page, since the label found is dereferenced directly.
std::string resultOf(QWidget& page, const char* tool) {
  return page.findChild<QLabel*>(QStringLiteral("tools_result_") + QLatin1String(tool))->text().toStdString();
}

// Returns a button the page owns, so the pointer must not be used after the page is destroyed.
QPushButton* runOf(QWidget& page, const char* tool) {
  return page.findChild<QPushButton*>(QStringLiteral("tools_run_") + QLatin1String(tool));
}

TEST(ToolsPageTest, EveryCardStartsAtItsPlaceholderWithTheFieldsAtTheirDefaults) {
  HeldResolver resolver;
  ToolsPage page(scriptedParts(resolver), false, kTexts);
  const std::vector<std::pair<const char*, std::string_view>> cards = {
      {"diagnosis", kTexts.startDiagnosis()}, {"wifi_check", kTexts.startCheck()}, {"speed_test", kTexts.startSpeedTest()},
      {"dns_lookup", kTexts.startLookup()},   {"dns_flush", kTexts.flushDnsCache()}, {"ping", kTexts.startPing()},
      {"tcping", kTexts.startTcping()},
  };
  for (const auto& [tool, button] : cards) {
    // The placeholder quotes the label of the card's own button, so one string is used to check
    // both widgets.
    EXPECT_EQ(resultOf(page, tool), "Tap \"" + std::string(button) + "\" to show results") << tool;
    EXPECT_EQ(runOf(page, tool)->text().toStdString(), button);
  }
  // The page is not shown in this test, so isVisible() would be false for every button. isHidden()
  // tells whether the button itself was hidden, which is the state before there is a result to
  // copy.
  for (QToolButton* copy : page.findChildren<QToolButton*>()) EXPECT_TRUE(copy->isHidden()) << copy->objectName().toStdString();
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("tools_domain"))->text(), QStringLiteral("probe.test"));
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("tools_domain"))->placeholderText(),
            QStringLiteral("Enter domain, e.g. probe.test"));
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("tools_ping_host"))->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("tools_tcping_host"))->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("tools_tcping_port"))->text(), QStringLiteral("443"));
  EXPECT_EQ(page.speedMode(), SpeedTestMode::standard);
  EXPECT_EQ(page.findChild<QScrollArea*>()->widget()->layout()->contentsMargins().bottom(), 24);
  // The same parts in compact form: the scrolled content ends with a bottom margin of 110 instead
  // of the wide form's 24.
  ToolsPage compact(scriptedParts(resolver), true, kTexts);
  EXPECT_EQ(compact.findChild<QScrollArea*>()->widget()->layout()->contentsMargins().bottom(), 110);
}

TEST(ToolsPageTest, TcpingReadsTheFieldsAtItsStartAndTheResultCanBeCopied) {
  QTcpServer listener;
  // No port is given, so the system picks a free one and the test reads it back with serverPort().
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  HeldResolver resolver;
  ToolsPage page(scriptedParts(resolver), false, kTexts);
  page.findChild<QLineEdit*>(QStringLiteral("tools_tcping_port"))->setText(QString::number(listener.serverPort()));
  runOf(page, "tcping")->click();
  // The fields stay editable while it runs; the run already read them.
  page.findChild<QLineEdit*>(QStringLiteral("tools_tcping_port"))->setText(QStringLiteral("1"));
  ASSERT_TRUE(test::waitUntil([&] { return runOf(page, "tcping")->isEnabled(); }));
  const std::string result = resultOf(page, "tcping");
  EXPECT_EQ(result.rfind("Target: 127.0.0.1:" + std::to_string(listener.serverPort()), 0), 0u) << result;
  // The copy button's name ends in "TCPing", while the run button and result label use the id
  // "tcping", so the two spellings are not interchangeable here.
  auto* copy = page.findChild<QToolButton*>(QStringLiteral("tools_copy_TCPing"));
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->isHidden());
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), result);

  // An invalid port is the tool's own answer.
  page.findChild<QLineEdit*>(QStringLiteral("tools_tcping_port"))->setText(QStringLiteral("0"));
  runOf(page, "tcping")->click();
  ASSERT_TRUE(test::waitUntil([&] { return resultOf(page, "tcping") == "Please enter a valid host and port"; }));
}

TEST(ToolsPageTest, ARunningLookupDisablesItsButtonOnlyAndAPageGoneMidRunShowsNothing) {
  HeldResolver resolver;
  auto page = std::make_unique<ToolsPage>(scriptedParts(resolver), false, kTexts);
  // The spaces around the name are deliberate: the resolver must be asked for "named.test" without
  // them.
  page->findChild<QLineEdit*>(QStringLiteral("tools_domain"))->setText(QStringLiteral("  named.test "));
  runOf(*page, "dns_lookup")->click();
  // Lets the lookup reach the resolver. The answer is still held, so the checks below see the page
  // in the middle of a run.
  test::drainEvents();
  EXPECT_FALSE(runOf(*page, "dns_lookup")->isEnabled());
  EXPECT_TRUE(runOf(*page, "tcping")->isEnabled());
  EXPECT_TRUE(page->findChild<QLineEdit*>(QStringLiteral("tools_domain"))->isEnabled());
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"named.test"});
  resolver.pending->complete({"127.0.0.1"});
  ASSERT_TRUE(test::waitUntil([&] { return runOf(*page, "dns_lookup")->isEnabled(); }));
  EXPECT_NE(resultOf(*page, "dns_lookup").find("127.0.0.1"), std::string::npos) << resultOf(*page, "dns_lookup");

  // Gone while the resolver still holds the answer: its late result reaches no widget.
  resolver.pending = std::make_shared<Completer<std::vector<std::string>>>();
  runOf(*page, "dns_lookup")->click();
  test::drainEvents();
  // Destroys the page while its lookup is suspended. No expectation follows the late answer: the
  // check is that the test gets to its end without a destroyed widget being used.
  page.reset();
  resolver.pending->complete({"127.0.0.2"});
  test::drainEvents();
}

TEST(ToolsPageTest, ATappedSpeedModeChipBecomesTheChosenOne) {
  HeldResolver resolver;
  ToolsPage page(scriptedParts(resolver), false, kTexts);
  // The names end in an index: 0 is the quick chip, and 1 is the chip that starts out checked, in
  // line with the standard mode a new page reports.
  auto* quick = page.findChild<QPushButton*>(QStringLiteral("tools_speed_mode_0"));
  auto* accurate = page.findChild<QPushButton*>(QStringLiteral("tools_speed_mode_2"));
  EXPECT_EQ(quick->text().toStdString(), kTexts.quick5s());
  EXPECT_TRUE(page.findChild<QPushButton*>(QStringLiteral("tools_speed_mode_1"))->isChecked());
  quick->click();
  EXPECT_EQ(page.speedMode(), SpeedTestMode::quick);
  EXPECT_TRUE(quick->isChecked());
  EXPECT_FALSE(accurate->isChecked());
}

TEST(ToolsPageTest, TheFrameBuildsTheCompactPageBelowItsWidthAndArabicRunsRightToLeft) {
  HeldResolver resolver;
  QWidget window;
  window.resize(700, 900);
  // Only the locale is set here, not a layout direction. It is in place before the frame is
  // constructed because the frame picks its texts from its locale as it builds, and 700 pixels
  // already gives the compact form.
  window.setLocale(QLocale(QLocale::Arabic));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ToolsPageFrame(
      [&resolver](bool compact, const AppLocalizations& texts, QWidget* parent) -> QWidget* {
        return new ToolsPage(scriptedParts(resolver), compact, texts, parent);
      },
      &window));
  window.show();
  test::drainEvents();
  // The page is looked up by name and then cast, so a widget of another type under that name gives
  // null and fails the assertion below.
  auto* page = dynamic_cast<ToolsPage*>(window.findChild<QWidget*>(QStringLiteral("tools_page")));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->compact());
  EXPECT_EQ(page->layoutDirection(), Qt::RightToLeft);
  const AppLocalizations& arabic = AppLocalizations::of(QLocale(QLocale::Arabic));
  EXPECT_EQ(runOf(*page, "tcping")->text().toStdString(), arabic.startTcping());
  // Saving an image does not create missing folders, so the folder has to exist first.
  std::filesystem::create_directories(KQ_SCREENSHOT_DIR);
  EXPECT_TRUE(window.grab().save(QString::fromUtf8(KQ_SCREENSHOT_DIR) + QStringLiteral("/tools_page_arabic.png")));
}

// The fresh page and one with a TCPing result and a lookup running, in the light and dark themes.
TEST(ToolsPageTest, Screenshots) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  for (const bool light : {true, false}) {
    test::applyBuiltInTheme(light);
    // A new resolver for each theme, because the completer of the previous pass has already been
    // completed. Declared before the window, it also outlives the page inside it.
    HeldResolver resolver;
    QWidget window;
    window.resize(960, 1400);
    test::setLanguage(&window, "en");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ToolsPage(scriptedParts(resolver), false, kTexts, &window);
    layout->addWidget(page);
    window.show();
    test::drainEvents();
    const QString theme = light ? QStringLiteral("light") : QStringLiteral("dark");
    test::saveScreenshot(&window, QStringLiteral("tools_page_fresh_") + theme);
    page->findChild<QLineEdit*>(QStringLiteral("tools_tcping_port"))->setText(QString::number(listener.serverPort()));
    runOf(*page, "tcping")->click();
    // TCPing has to finish before the lookup starts, so that the second picture holds one finished
    // result next to one running tool.
    ASSERT_TRUE(test::waitUntil([&] { return runOf(*page, "tcping")->isEnabled(); }));
    runOf(*page, "dns_lookup")->click();  // held: the running state
    test::drainEvents();
    test::saveScreenshot(&window, QStringLiteral("tools_page_results_") + theme);
    // Releases the held lookup so that it can finish while the page and the resolver still exist.
    resolver.pending->complete({"127.0.0.1"});
    test::drainEvents();
  }
}

}  // namespace
}  // namespace kq
