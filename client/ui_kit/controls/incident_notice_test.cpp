/*
 * Checks the notice from outside, through its object names, label texts, geometry and what happens
 * to events sent at it. The fixture builds a window with a page and an overlay above it, and
 * show() puts one notice at a time into that overlay. The table tests rebuild the notice for each
 * row, since it takes in its incident only on construction. The input test sends events both to
 * the native window and straight to the page's widgets, because they are stopped in different
 * ways. The screenshot test changes the application's look and has to put it back for the tests
 * that follow.
 */
#include "client/ui_kit/controls/incident_notice.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>

#include "client/ui_kit/theme/branding_theme.h"
#include "client/shell/ui/root/qt_theme.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Text = std::optional<std::string>;

// In an argument {} means the field is absent and "" that it is present but empty; the cases use
// both, as the notice must treat them alike.
IncidentNoticeSwitch engaged(Text switchId, Text reasonCode, Text userMessage, Text scope, Text scopeValue) {
  IncidentNoticeSwitch incident;
  incident.switchId = std::move(switchId);
  incident.reasonCode = std::move(reasonCode);
  incident.userMessage = std::move(userMessage);
  incident.scope = std::move(scope);
  incident.scopeValue = std::move(scopeValue);
  return incident;
}

// Written out again because the table in the .cpp is local to that file.
constexpr char kCompliance[] = "\u2696\uFE0F";
constexpr char kWarning[] = "\u26A0\uFE0F";

// A window with a page beneath the overlay the notice goes into.
class IncidentNoticeTest : public ::testing::Test {
 protected:
  // The overlay is created after the page and so lies above it. The window has to be shown: a
  // child is visible only when its ancestors are, and the notice blocks nothing while invisible.
  void SetUp() override {
    window_.resize(900, 700);
    page_ = new QWidget(&window_);
    page_->setGeometry(window_.rect());
    pageButton_ = new QPushButton(QStringLiteral("Connect"), page_);
    pageButton_->setGeometry(10, 10, 120, 48);
    field_ = new QLineEdit(page_);
    field_->setGeometry(10, 80, 200, 48);
    overlay_ = new QWidget(&window_);
    overlay_->setObjectName(QStringLiteral("kq_overlay"));
    overlay_->setGeometry(window_.rect());
    window_.show();
  }
  // Runs while the fixture's widgets still exist, since members are destroyed only after TearDown.
  void TearDown() override { test::drainEvents(); }

  // The old notice goes first, so two never filter events at once. Deleting it sets the QPointer
  // to null, which also makes the first call, with nothing to delete, valid. Pointers taken from
  // part() before this call are dead after it.
  IncidentNotice* show(const IncidentNoticeSwitch& incident, bool chinese = false, bool coreOutdated = false) {
    delete notice_;
    notice_ = new IncidentNotice(incident, chinese, coreOutdated, overlay_);
    notice_->show();
    return notice_;
  }
  // Searches the whole tree under the notice, by name and type. A widget that has the name but is
  // not a T gives null, so parts that are not labels need their type spelt out.
  template <typename T = QLabel>
  T* part(const char* key) const {
    return notice_->findChild<T*>(QString::fromLatin1(key));
  }
  std::string text(const char* key) const {
    const QLabel* label = part(key);
    return label ? label->text().toStdString() : "<none>";
  }

  // The window is held by value and owns the page, its widgets and the overlay as children, so the
  // raw pointers below are never deleted by hand. The QPointer owns nothing; the overlay is the
  // notice's parent.
  QWidget window_;
  QWidget* page_ = nullptr;
  QPushButton* pageButton_ = nullptr;
  QLineEdit* field_ = nullptr;
  QWidget* overlay_ = nullptr;
  QPointer<IncidentNotice> notice_;
};

// Beyond a row per code and language, "Abuse" shows that case matters, an empty message falls back
// to the table while three spaces do not, and the rows with a message keep the icon of their code.
// The coreOutdated rows pin the space before the added sentence.
TEST_F(IncidentNoticeTest, ShowsTheReasonsPictographAndTextOrTheUsersMessage) {
  const struct {
    std::optional<std::string> code, message;
    bool chinese, coreOutdated;
    const char* icon;
    std::string body;
  } cases[] = {
      {"abuse", {}, false, false, "\U0001F6AB",
       "Unusual account activity detected. Service is paused. Contact support if you have questions."},
      {"abuse", {}, true, false, "\U0001F6AB", "检测到账户存在异常使用,服务已暂停。如有疑问请联系客服。"},
      {"compliance", {}, false, false, kCompliance,
       "Service temporarily unavailable for compliance reasons. Contact support if you have questions."},
      {"compliance", "", true, false, kCompliance, "由于合规原因,服务暂时不可用。如有疑问请联系客服。"},
      {"fraud", {}, false, false, "\U0001F6D1", "Account protection enabled. Please contact support to verify your identity."},
      {"fraud", {}, true, false, "\U0001F6D1", "账户安全保护已激活。请联系客服核实身份。"},
      {"ops_emergency", {}, false, false, kWarning, "Service is under emergency maintenance. Please try again later."},
      {"ops_emergency", {}, true, false, kWarning, "服务正在紧急维护中,请稍后重试。"},
      {"user_request", {}, false, false, "\U0001F44B", "Account disabled from another device. Contact support to restore."},
      {"user_request", {}, true, false, "\U0001F44B", "账户已在其他设备上停用。如需恢复请联系客服。"},
      {"Abuse", {}, false, false, kWarning,
       "Administrator has paused this account. Please try again later or contact support."},
      {{}, {}, true, false, kWarning, "管理员暂停了此账户的服务。请稍后重试或联系客服。"},
      // The user's message wins over the table, spaces and all.
      {"abuse", "   ", false, false, "\U0001F6AB", "   "},
      {"fraud", "Call us", false, false, "\U0001F6D1", "Call us"},
      {"fraud", "Call us", false, true, "\U0001F6D1", "Call us Update the client core to release this policy."},
      {"fraud", "请联系", true, true, "\U0001F6D1", "请联系 请更新客户端内核后重试解除。"},
      {{}, {}, false, true, kWarning,
       "Administrator has paused this account. Please try again later or contact support. Update the client core to "
       "release this policy."},
  };
  for (const auto& c : cases) {
    const std::string name = c.code.value_or("<none>") + "/" + c.message.value_or("<none>") + (c.chinese ? "/zh" : "/en");
    show(engaged({}, c.code, c.message, {}, {}), c.chinese, c.coreOutdated);
    EXPECT_EQ(text("kill_switch_banner_emoji"), c.icon) << name;
    EXPECT_EQ(text("kill_switch_banner_body"), c.body) << name;
    EXPECT_EQ(text("kill_switch_banner_title"), c.chinese ? "服务暂停" : "Service paused") << name;
    EXPECT_EQ(part<QPushButton>("kill_switch_banner_acknowledge")->text().toStdString(),
              c.chinese ? "知道了" : "I understand")
        << name;
  }
}

// The rows for "global" and "user" carry a value that must not show. An empty or absent scope
// gives no badge even with the value "eu", and "Global" is treated as an unknown scope.
TEST_F(IncidentNoticeTest, NamesTheScopeInABadgeOnlyWhenThereIsOne) {
  const struct {
    std::optional<std::string> scope, value;
    std::optional<std::string> en, zh;
  } cases[] = {
      {"global", "x", "Global lockdown", "全局封禁"},
      {"airport", "hk-1", "Airport lockdown: hk-1", "线路封禁: hk-1"},
      {"airport", "", "Airport lockdown", "线路封禁"},
      {"airport", {}, "Airport lockdown", "线路封禁"},
      {"user", "42", "Account lockdown", "账号封禁"},
      {"node", "jp-3", "Node lockdown: jp-3", "节点封禁: jp-3"},
      {"node", {}, "Node lockdown", "节点封禁"},
      {"region", "eu", "Scope: region (eu)", "封禁范围: region (eu)"},
      {"Global", {}, "Scope: Global", "封禁范围: Global"},
      {"", "eu", {}, {}},
      {{}, "eu", {}, {}},
  };
  for (const auto& c : cases) {
    for (const bool chinese : {false, true}) {
      const std::string name = c.scope.value_or("<none>") + "/" + c.value.value_or("<none>") + (chinese ? "/zh" : "/en");
      show(engaged({}, {}, {}, c.scope, c.value), chinese);
      const std::optional<std::string>& want = chinese ? c.zh : c.en;
      const QLabel* badge = part("kill_switch_banner_scope_badge");
      // A missing badge becomes nullopt, so one comparison covers both a wrong text and a badge
      // that should or should not be there.
      EXPECT_EQ(badge ? std::optional(badge->text().toStdString()) : std::nullopt, want) << name;
    }
  }
}

TEST_F(IncidentNoticeTest, GivesTheIncidentIdInMonospaceOnlyWithASwitchId) {
  show(engaged("ks-2024-001", {}, {}, {}, {}));
  const QLabel* line = part("kill_switch_banner_switch_id");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text().toStdString(), "Incident ID: ks-2024-001");
  // The family comes from the card's style sheet, so this also proves that the rule's selector
  // matches the label's name.
  EXPECT_EQ(line->font().family().toStdString(), "monospace");
  show(engaged("ks-2024-001", {}, {}, {}, {}), true);
  // Looked up afresh: the label held in line was deleted with the previous notice.
  EXPECT_EQ(text("kill_switch_banner_switch_id"), "事件编号: ks-2024-001");
  for (const Text& id : {Text(), Text("")}) {
    show(engaged(id, {}, {}, "global", {}));
    EXPECT_EQ(part("kill_switch_banner_switch_id"), nullptr);
  }
}

TEST_F(IncidentNoticeTest, CoversTheWindowWithTheBarrierAndACentredCard) {
  show(engaged("a", "fraud", {}, "global", {}));
  for (const char* key : {"kill_switch_banner_barrier_noblur", "kill_switch_banner_card",
                          "kill_switch_banner_reason_surface", "kill_switch_banner_emoji", "kill_switch_banner_title",
                          "kill_switch_banner_body", "kill_switch_banner_scope_badge", "kill_switch_banner_switch_id",
                          "kill_switch_banner_acknowledge"}) {
    EXPECT_NE(notice_->findChild<QWidget*>(QString::fromLatin1(key)), nullptr) << key;
  }
  // Nothing beneath is blurred, so no element claims to be the blurred barrier.
  EXPECT_EQ(notice_->findChild<QWidget*>(QStringLiteral("kill_switch_banner_barrier_blur")), nullptr);
  EXPECT_EQ(notice_->geometry(), overlay_->rect());
  EXPECT_EQ(part<QWidget>("kill_switch_banner_barrier_noblur")->size(), overlay_->size());
  const AppPalette palette = AppPalette::of();
  EXPECT_EQ(IncidentNotice::barrierColor(palette), compositeOver(colorWithOpacity(kBlack, 0.82), palette.card));
  // Full opacity is what makes a blur beneath pointless, as nothing could show through.
  EXPECT_EQ(IncidentNotice::barrierColor(palette).alpha(), 255);

  // One row for each branch of the width rule: the 520 cap, the plain 48 px deduction (500 to
  // 452), the 280 floor, and the cut to the notice's own width when even 280 does not fit.
  const struct {
    int windowWidth, cardWidth;
  } widths[] = {{900, 520}, {500, 452}, {300, 280}, {260, 260}};
  for (const auto& w : widths) {
    // Only the overlay is resized. The notice has to follow through its event filter and place the
    // card again before the next line reads it.
    overlay_->resize(w.windowWidth, 700);
    const QRect card = part<QFrame>("kill_switch_banner_card")->geometry();
    EXPECT_EQ(card.width(), w.cardWidth) << w.windowWidth;
    EXPECT_EQ(card.center().x(), notice_->rect().center().x()) << w.windowWidth;
    // 80 is the pictograph's surface and 48 the button's minimum height; the texts and margins
    // must add to that.
    EXPECT_GT(card.height(), 80 + 48) << w.windowWidth;
  }
}

TEST_F(IncidentNoticeTest, AcknowledgingLeavesTheNoticeInPlace) {
  show(engaged({}, "abuse", {}, {}, {}));
  auto* acknowledge = part<QPushButton>("kill_switch_banner_acknowledge");
  ASSERT_TRUE(acknowledge->isEnabled());
  acknowledge->click();
  // Queued events get their turn first, so a delayed reaction to the click would show as well.
  test::drainEvents();
  ASSERT_FALSE(notice_.isNull());
  EXPECT_TRUE(notice_->isVisible());
  EXPECT_EQ(notice_->parentWidget(), overlay_);
  EXPECT_EQ(text("kill_switch_banner_body"),
            "Unusual account activity detected. Service is paused. Contact support if you have questions.");
}

// Tries three ways in: a click on the native window, events sent directly to the page's widgets,
// and a shortcut. Each must leave the page unchanged, and the last part repeats the key and the
// click without the notice to prove that they would have worked.
TEST_F(IncidentNoticeTest, NothingReachesTheWindowBeneath) {
  int clicks = 0;
  QObject::connect(pageButton_, &QPushButton::clicked, [&] { ++clicks; });
  // The field has the focus before the notice appears, as if the user had been typing.
  field_->setFocus();
  // No field is set: the barrier must not depend on what the incident says.
  show(IncidentNoticeSwitch{});

  // A click where the page's button is lands on the notice.
  auto clickPageButton = [&] {
    // The window expects its own coordinates. Qt then picks the widget under that point, so this
    // way in tests that the notice really lies over the button.
    const QPointF at = QPointF(pageButton_->mapTo(&window_, pageButton_->rect().center()));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, window_.mapToGlobal(at), Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window_.windowHandle(), &event);
    }
  };
  clickPageButton();
  // Keys and pointer events meant for the page's widgets go nowhere.
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  // Sent straight to the field, past focus and stacking, so only the application-wide filter can
  // stop it.
  QCoreApplication::sendEvent(field_, &key);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), pageButton_->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(pageButton_, &press);
  // A press that got through would leave the button down, even without a release to make it a
  // click.
  EXPECT_FALSE(pageButton_->isDown());
  QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_K, Qt::ControlModifier);
  // A new event starts out accepted; cleared here, the flag checked below can only have been set
  // on the way.
  shortcut.ignore();
  QCoreApplication::sendEvent(field_, &shortcut);
  EXPECT_TRUE(shortcut.isAccepted());  // claimed, so no shortcut of the page fires
  test::drainEvents();
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(field_->text().isEmpty());

  // The notice's own button still works; without the notice the page does again.
  auto* acknowledge = part<QPushButton>("kill_switch_banner_acknowledge");
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  // Goes through the same filter but is let through, because the button is inside the notice.
  // Space presses a focused or directly addressed button, hence isDown.
  QCoreApplication::sendEvent(acknowledge, &space);
  EXPECT_TRUE(acknowledge->isDown());
  // Deleting the notice must also end its filter: the very same key event now types its "a" into
  // the field.
  delete notice_;
  QCoreApplication::sendEvent(field_, &key);
  EXPECT_EQ(field_->text().toStdString(), "a");
  overlay_->hide();  // the test's overlay has no mask of its own
  clickPageButton();
  EXPECT_EQ(clicks, 1);
}

// Renders three looks, with every optional part of the card filled in, and saves each as a
// picture. The Arabic pass keeps the English texts, since the notice knows only two languages, and
// tests the right-to-left layout.
TEST_F(IncidentNoticeTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    bool chinese;
    const char* shot;
  } passes[] = {{true, "en", false, "incident_notice_light"},
                {false, "zh_CN", true, "incident_notice_dark"},
                {true, "ar", false, "incident_notice_arabic"}};
  // Applying the app's theme also sets the process's font, palette and style: all go back after.
  const std::shared_ptr<const AppTheme> before = currentAppTheme();
  const QString sheetBefore = qApp->styleSheet();
  const QFont fontBefore = QApplication::font();
  const QPalette paletteBefore = QApplication::palette();
  // Kept by name, not by pointer, because QApplication owns its style and may delete the old one
  // when another is set.
  const QString styleBefore = QApplication::style()->name();
  for (const auto& p : passes) {
    const BrandingTheme branding;
    // Must come before show(), because the notice reads the theme's colours only in its
    // constructor.
    applyAppTheme(buildAppTheme(branding.colorSetFor(p.light), branding.gradientsFor(p.light), p.light,
                                branding.navigationColorFor(p.light)));
    const QLocale locale{QString::fromLatin1(p.language)};
    window_.setLocale(locale);
    window_.setLayoutDirection(locale.textDirection());
    show(engaged("ks-2024-001", "compliance", {}, "airport", "hk-1"), p.chinese, true);
    test::drainEvents();
    const QRect card = part<QFrame>("kill_switch_banner_card")->geometry();
    // The window is 900 px wide, so the card is at its 520 cap and leaves 190 px of barrier on
    // each side.
    EXPECT_EQ(card.width(), 520) << p.shot;
    EXPECT_EQ(card.center().x(), notice_->rect().center().x()) << p.shot;
    // The barrier is the card colour darkened, in either theme.
    const QImage shot = window_.grab().toImage();
    // The pixel at (2, 2) lies in the corner, well outside the card, so it shows the tint alone.
    EXPECT_EQ(shot.pixelColor(2, 2).rgb(), QColor::fromRgba(IncidentNotice::barrierColor(AppPalette::of()).argb).rgb())
        << p.shot;
    const QString dir = QString::fromUtf8(KQ_SCREENSHOT_DIR);
    // Creates missing parent folders too and accepts one that exists; without the folder the save
    // below would fail.
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + u'/' + QString::fromLatin1(p.shot) + QStringLiteral(".png"))) << p.shot;
  }
  window_.setLayoutDirection(Qt::LeftToRight);
  // The other tests of this binary run on the theme they started with.
  qApp->setStyleSheet(sheetBefore);
  // The style goes back before the palette, because a change of style can reset the palette.
  QApplication::setStyle(QStyleFactory::create(styleBefore));
  QApplication::setPalette(paletteBefore);
  QApplication::setFont(fontBefore);
  installAppTheme(before);
}

}  // namespace
}  // namespace kq
