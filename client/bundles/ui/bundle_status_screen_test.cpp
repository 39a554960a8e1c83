/*
 * Drives the screen with two inputs: the capability given to open() decides which sections exist,
 * and core.statusDocument decides the status and the rows. The constructor reads the document
 * once; after that a test changes it, calls runtime.refreshStatus() and drains events before
 * looking at the widgets. Parts are found by object name, and section headers are checked through
 * their accessible names. The last test goes through the theme passes and saves pictures of the
 * main states.
 */
#include "client/bundles/ui/bundle_status_screen.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/bundles/ui/bundle_status_card.h"
#include "client/bundles/ui/phase_c_section.h"
#include "client/foundation/ui/app_toast.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

class BundleStatusScreenTest : public ::testing::Test {
 protected:
  // A notice left on display would carry over into the next test, since it does not belong to the
  // fixture.
  void TearDown() override {
    if (QWidget* notice = currentAppToast()) delete notice;
    test::drainEvents();
  }
  // The screen reads the status while it is constructed, so statusDocument has to be set before
  // this call. The capability is copied and returned unchanged each time, so a refresh during a
  // test updates the list in place and does not rebuild it.
  std::unique_ptr<BundleStatusScreen> open(std::optional<json> capability, bool embedded = true,
                                           std::function<void()> onBack = {}) {
    auto screen = std::make_unique<BundleStatusScreen>(false, false, embedded, std::move(onBack), runtime,
                                                       [capability] { return capability; });
    screen->show();
    test::drainEvents();
    return screen;
  }
  static std::vector<std::string> sections(const QWidget& screen) {
    std::vector<std::string> keys;
    auto* list = screen.findChild<QWidget*>(QStringLiteral("bundle_status_screen_list"));
    // Direct children come in the order they were created, which is the order of the sections.
    // Widgets nested inside a section are left out, even if their names would match; the card is a
    // direct child too, but the name test drops it.
    for (QWidget* child : list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      const std::string name = child->objectName().toStdString();
      if (name.find("_section") != std::string::npos || name == "bundle_status_phase_c_unsupported_hint")
        keys.push_back(name);
    }
    return keys;
  }
  test::ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  // Declared last because it is built from the two members above and must be destroyed before
  // them.
  BundleRuntime runtime{core, transitions};
};

TEST_F(BundleStatusScreenTest, SectionsFollowTheAdvertisedKindsInTheirFixedOrder) {
  struct Case {
    std::optional<json> capability;
    std::vector<std::string> shown;
  };
  const std::string hint = "bundle_status_phase_c_unsupported_hint";
  // In turn: no capability, one kind, a kind whose value is null, a payload_kinds that is not an
  // object, and all four kinds written in reverse. ordered_json keeps the written order, so the
  // last case shows that the screen sets the order itself.
  const Case cases[] = {
      {std::nullopt, {hint}},
      {json{{"payload_kinds", {{"flow_persona", 1}}}}, {"bundle_status_flow_personas_section"}},
      {json{{"payload_kinds", {{"protocol_template", nullptr}}}}, {hint}},
      {json{{"payload_kinds", {"protocol_template"}}}, {hint}},
      {json::parse(R"({"payload_kinds":{"scenario_policy":1,"flow_persona":1,"packet_template":1,"protocol_template":1}})"),
       {"bundle_status_protocol_templates_section", "bundle_status_packet_templates_section",
        "bundle_status_flow_personas_section", "bundle_status_scenario_policies_section"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capability ? c.capability->dump() : "none");
    auto screen = open(c.capability);
    EXPECT_EQ(sections(*screen), c.shown);
  }
}

TEST_F(BundleStatusScreenTest, ASectionCountsItsRowsAndATapShowsTheRecord) {
  // The document has no flow_personas member, so the rows are unknown and the header says Loading.
  // An empty array, as at the end of this test, means known to be empty and gives None.
  core.statusDocument = json{{"running", true}};
  auto screen = open(json{{"payload_kinds", {{"flow_persona", 1}}}});
  auto* header = screen->findChild<QPushButton*>(QStringLiteral("phase_c_expand_header"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->accessibleName(), QStringLiteral("Flow personas (flow_persona@1), Loading"));
  // Opens the section; without rows it shows a status text in their place.
  header->click();
  test::drainEvents();
  EXPECT_TRUE(screen->findChild<QLabel*>(QStringLiteral("phase_c_status_text")));

  // The second row has an empty id. It still counts, so the header says 2.
  core.statusDocument = json{{"running", true}, {"flow_personas", {{{"persona_id", "p1"}, {"sequence", 3}}, {{"persona_id", ""}}}}};
  runtime.refreshStatus();
  test::drainEvents();
  // The header found before the refresh is still the live one: the advertised kinds did not
  // change, so the section was not rebuilt.
  EXPECT_EQ(header->accessibleName(), QStringLiteral("Flow personas (flow_persona@1), 2"));
  auto* tile = screen->findChild<QWidget*>(QStringLiteral("flow_persona_row_p1"));
  ASSERT_TRUE(tile);
  auto chips = tile->findChildren<QLabel*>(QStringLiteral("phase_c_value_chip"));
  EXPECT_TRUE(std::any_of(chips.begin(), chips.end(), [](QLabel* chip) { return chip->accessibleName() == QStringLiteral("seq: 3"); }));
  // A row's object name is the prefix plus its id, so the row without one has the bare prefix.
  // findChild matches whole names and does not return the p1 row here.
  auto* unnamed = screen->findChild<QWidget*>(QStringLiteral("flow_persona_row_"));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->findChild<QLabel*>(QStringLiteral("phase_c_row_id"))->text(), QStringLiteral("(no id)"));
  // Space on a tile does the same as a tap, so no mouse position is needed.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(tile, &press);
  test::drainEvents();
  QPlainTextEdit* shown = nullptr;
  // The record opens in a window of its own, outside the screen's widget tree, so every top-level
  // widget is searched.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (!shown) shown = top->findChild<QPlainTextEdit*>(QStringLiteral("phase_c_row_detail_json"));
  ASSERT_TRUE(shown);
  // The expected text goes through fromJson and toJson as the tile's row does, so it follows the
  // row's own form of the record and not the raw input. The indent is 2.
  EXPECT_EQ(shown->toPlainText().toStdString(), FlowPersonaRow::fromJson({{"persona_id", "p1"}, {"sequence", 3}}).toJson().dump(2));

  core.statusDocument = json{{"running", true}, {"flow_personas", json::array()}};
  runtime.refreshStatus();
  test::drainEvents();
  EXPECT_EQ(header->accessibleName(), QStringLiteral("Flow personas (flow_persona@1), None"));
}

TEST_F(BundleStatusScreenTest, AnEngagedSwitchShowsWithoutARefreshAndTheStandaloneBarHasItsTitle) {
  // Standalone and without a back callback: the bar has its title but no back button.
  auto screen = open(std::nullopt, false);
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("bundle_status_title"))->text(), QStringLiteral("Bundle runtime status"));
  EXPECT_FALSE(screen->findChild<QPushButton*>(QStringLiteral("bundle_status_back")));
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("bundle_status_kill_switch")));
  core.statusDocument = json{{"running", true}, {"kill_switch_engaged", true}, {"kill_switch_policy", {{"switch_id", "ks"}}}};
  runtime.refreshStatus();  // what the 1 s poll does
  test::drainEvents();
  // The test calls no method of the screen after the refresh; the new status reaches it through
  // its subscription to the runtime.
  EXPECT_TRUE(screen->status().killSwitchEngaged);
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("bundle_status_kill_switch")));
}

TEST_F(BundleStatusScreenTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  // Takes cache loaded, age in seconds and legacy fallback, in that order.
  auto offline = [](bool lkg, std::int64_t age, bool legacy) {
    BundleStatus s;
    s.lkgLoaded = lkg;
    s.lkgAgeSeconds = age;
    s.legacyFallback = legacy;
    return s;
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    const QString suffix = QString::fromLatin1(p.name);
    test::applyBuiltInTheme(p.light);

    // The banner's three levels: information, warning, error.
    QWidget banners;
    auto* column = new QVBoxLayout(&banners);
    // 7200 s is past the 3600 s limit and 90000 s past the 86400 s one, which gives the first two
    // levels. The third comes from the legacy fallback, whatever the age.
    for (const BundleStatus& s : {offline(true, 7200, false), offline(true, 90000, false), offline(false, 0, true)})
      column->addWidget(new BundleStatusCard(false, false, s, runtime));
    test::setLanguage(&banners, p.language);
    // The width is fixed and the height follows the content, so all three banners fit in the
    // picture.
    banners.resize(460, banners.sizeHint().height());
    banners.show();
    test::drainEvents();
    test::saveScreenshot(&banners, QStringLiteral("bundle_status_banners_") + suffix);

    // The engaged box above an open section with its rows, then a row's record.
    core.statusDocument = json{{"running", true},
                               {"kill_switch_engaged", true},
                               {"kill_switch_policy", {{"switch_id", "ks"}, {"user_message", "Back soon"}}},
                               {"flow_personas", {{{"persona_id", "p1"}, {"sequence", 3}, {"priority", 4}},
                                                  {{"persona_id", "p2"}, {"sequence", 5}}}}};
    auto screen = open(json{{"payload_kinds", {{"flow_persona", 1}}}});
    test::setLanguage(screen.get(), p.language);
    screen->resize(480, 760);
    // The section starts closed; it has to be open for the row tile looked up below.
    screen->findChild<QPushButton*>(QStringLiteral("phase_c_expand_header"))->click();
    test::drainEvents();
    ASSERT_TRUE(screen->findChild<QWidget*>(QStringLiteral("bundle_status_kill_switch")));
    test::saveScreenshot(screen.get(), QStringLiteral("bundle_status_engaged_section_") + suffix);
    QWidget* tile = screen->findChild<QWidget*>(QStringLiteral("flow_persona_row_p1"));
    ASSERT_TRUE(tile);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(tile, &press);
    test::drainEvents();
    QWidget* dialog = nullptr;
    // The editor is found by name, and window() then gives the dialog around it, which is what the
    // picture shows.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* record = top->findChild<QPlainTextEdit*>(QStringLiteral("phase_c_row_detail_json"))) dialog = record->window();
    ASSERT_TRUE(dialog);
    test::saveScreenshot(dialog, QStringLiteral("bundle_status_row_dialog_") + suffix);
    // Closed before the next pass, whose search through the top-level widgets could otherwise find
    // this record again.
    dialog->findChild<QPushButton*>(QStringLiteral("phase_c_row_detail_close"))->click();
    test::drainEvents();
    // Destroyed before the document changes, so the screen opened next is the only one listening
    // to the runtime.
    screen.reset();

    // Without phase C kinds the screen says why it lists none.
    core.statusDocument = json{{"running", true}};
    auto hinted = open(std::nullopt);
    test::setLanguage(hinted.get(), p.language);
    hinted->resize(480, 420);
    test::drainEvents();
    ASSERT_TRUE(hinted->findChild<QWidget*>(QStringLiteral("bundle_status_phase_c_unsupported_hint")));
    test::saveScreenshot(hinted.get(), QStringLiteral("bundle_status_hint_") + suffix);
  }
}

}  // namespace
}  // namespace kq
