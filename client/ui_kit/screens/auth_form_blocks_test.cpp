/*
 * Builds the blocks of the sign-in form as real widgets, finds their parts by object name and
 * checks state, text, colours and callbacks. The fixture shows a themed page first; a test then
 * hands a block to add(), which lays it out and drains events, and looks inside it with keyed().
 * Presses end in lambdas that count or record into locals, so a swallowed press can be told from a
 * delivered one. The screenshot test builds a whole form per pass and compares its Arabic pass
 * with geometry stored by the English ones.
 */
#include "client/ui_kit/screens/auth_form_blocks.h"

#include <gtest/gtest.h>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

void tap(QWidget* w) {
  // A failure here leaves only this helper, not the calling test: it is recorded, and the caller
  // carries on with its next statement.
  ASSERT_NE(w, nullptr);
  test::tapWidget(w);
}

std::shared_ptr<AuthTextController> controller(const char* text = "") {
  return std::make_shared<AuthTextController>(QString::fromUtf8(text));
}

// A page the blocks are built into, as the sign-in screen does.
class AuthBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The theme goes on before a block reads its colours; true picks the light one. Showing the
    // page early lets a block be shown and sized as soon as events are drained.
    test::applyBuiltInTheme(true);
    page.resize(480, 900);
    layout = new QVBoxLayout(&page);
    layout->setContentsMargins(24, 24, 24, 24);
    page.show();
  }
  template <typename W>
  W* add(W* block) {
    // The layout makes the block a child of the page, which then owns it. Without the drained
    // events its size might not be final when a test measures it.
    layout->addWidget(block);
    test::drainEvents();
    return block;
  }
  template <typename W = QWidget>
  W* keyed(QWidget* in, const char* key) {
    // Searches nested children and gives null unless both the name and type W match. Tests use
    // that null to prove a part was not built.
    return in->findChild<W*>(QString::fromLatin1(key));
  }

  QWidget page;
  QVBoxLayout* layout = nullptr;
};

TEST(SendCodeButton, CountsDownAndNeverShowsZeroSeconds) {
  // Sending wins over the countdown: {true, 30} still reads "Sending…". Otherwise 59 gives a
  // disabled "59s", while 0 and even -2 bring back the enabled label.
  const struct {
    bool sending;
    int countdown;
    const char* text;
    bool enabled;
  } cases[] = {
      {true, 0, "Sending…", false}, {true, 30, "Sending…", false}, {false, 59, "59s", false},
      {false, 1, "1s", false},      {false, 0, "Send Code", true},  {false, -2, "Send Code", true},
  };
  for (const auto& c : cases) {
    const SendCodeState state = sendCodeState(c.sending, c.countdown, QStringLiteral("Sending…"), QStringLiteral("Send Code"));
    EXPECT_EQ(state.text.toStdString(), c.text) << c.countdown;
    EXPECT_EQ(state.enabled, c.enabled) << c.countdown;
  }
}

TEST_F(AuthBlocksTest, SubmitButtonBusyAndWithoutAction) {
  const AppPalette palette = AppPalette::of();
  // Being active takes both an action and an idle state. Busy keeps the brand colour and swaps the
  // label for the ring; a missing action keeps the label on the raised colour.
  const struct {
    const char* name;
    bool busy, withAction;
    bool active, ring;
    Color surface;
  } cases[] = {
      {"ready", false, true, true, false, palette.brand},
      {"busy", true, true, false, true, palette.brand},
      {"no action", false, false, false, false, palette.raised},
  };
  for (const auto& c : cases) {
    int presses = 0;
    std::function<void()> action;
    // An empty std::function stands for no action. The lambda refers to this iteration's counter,
    // so the button is deleted before the iteration ends.
    if (c.withAction) action = [&] { ++presses; };
    auto* button = add(new AuthSubmitButton(QStringLiteral("Login"), c.busy, action));
    EXPECT_EQ(button->isActive(), c.active) << c.name;
    EXPECT_EQ(button->surfaceColor(), toQColor(c.surface)) << c.name;
    EXPECT_EQ(keyed(button, "auth_submit_progress") != nullptr, c.ring) << c.name;
    EXPECT_EQ(keyed(button, "auth_submit_label") != nullptr, !c.ring) << c.name;
    EXPECT_EQ(keyed(button, "auth_submit_surface")->height(), 56) << c.name;
    // Inactive buttons are tapped too. The busy one has a working action, so a count of 0 shows
    // that the button itself holds the press back.
    tap(keyed(button, "auth_submit_pressable"));
    EXPECT_EQ(presses, c.active ? 1 : 0) << c.name;
    delete button;
  }
}

TEST_F(AuthBlocksTest, ErrorNoticeOffersTheCopyOnlyForARealCode) {
  // Blank text, a null string and no value count alike as no code. The callback is passed in each
  // case, so only the code can decide whether the button appears.
  const struct {
    std::optional<QString> code;
    bool copy;
  } cases[] = {{QStringLiteral("KQ-C900"), true}, {QStringLiteral("  \t"), false}, {QString(), false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    int copies = 0;
    auto* notice = add(new AuthErrorNotice(QStringLiteral("Wrong password"), c.code, QStringLiteral("Copy diagnostics"),
                                           [&] { ++copies; }));
    EXPECT_EQ(keyed<QLabel>(notice, "auth_error_message")->text().toStdString(), "Wrong password");
    auto* copy = keyed<QPushButton>(notice, "auth_error_copy");
    ASSERT_EQ(copy != nullptr, c.copy) << c.code.value_or(QStringLiteral("<none>")).toStdString();
    if (copy) {
      EXPECT_GE(copy->height(), 48);
      copy->click();
      EXPECT_EQ(copies, 1);
    }
    delete notice;
  }
}

TEST_F(AuthBlocksTest, TextFieldFloatsItsLabelAndFollowsItsController) {
  auto text = controller();
  AuthTextField::Options o;
  o.controller = text;
  o.label = QStringLiteral("Email");
  o.leadingIcon = AuthIcon::email;
  o.autofillHints = {QStringLiteral("email")};
  o.key = QStringLiteral("auth_email_field");
  auto* field = add(new AuthTextField(std::move(o)));
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("auth_email_field")), field);
  field->input()->clearFocus();  // the window's first field takes focus when shown
  EXPECT_FALSE(field->labelFloating());
  EXPECT_EQ(field->input()->placeholderText().toStdString(), "Email");
  // Qt gives keyboard focus only inside the active window; without this, hasFocus() could stay
  // false and the assertion below would end the test.
  QApplication::setActiveWindow(&page);
  field->input()->setFocus();
  test::drainEvents();
  ASSERT_TRUE(field->input()->hasFocus());
  EXPECT_TRUE(field->labelFloating()) << "focus floats the label";
  // Focus is dropped before the text goes in, so the label can stay up only because of the text.
  field->input()->clearFocus();
  field->input()->insert(QStringLiteral("a@b.c"));
  EXPECT_EQ(text->value().toStdString(), "a@b.c") << "typing reaches the screen's controller";
  EXPECT_TRUE(field->labelFloating());
  EXPECT_TRUE(field->input()->placeholderText().isEmpty());
  text->set(QString());
  EXPECT_TRUE(field->input()->text().isEmpty()) << "the screen's changes reach the field";
  EXPECT_FALSE(field->labelFloating());
}

TEST_F(AuthBlocksTest, LoginPasswordFieldsRememberForgotAndVisibility) {
  std::vector<bool> remembered, toggled;
  int forgot = 0;
  auto build = [&](bool visible, bool remember, bool showForgot) {
    LoginPasswordFields::Options o;
    o.password = controller("secret");
    o.passwordVisible = visible;
    o.onToggleVisible = [&](bool v) { toggled.push_back(v); };
    o.remember = remember;
    o.onRememberChanged = [&](bool v) { remembered.push_back(v); };
    o.showForgotPassword = showForgot;
    o.onForgot = [&] { ++forgot; };
    return add(new LoginPasswordFields(std::move(o), &page));
  };
  auto* fields = build(false, false, true);
  auto* password = keyed<AuthTextField>(fields, "auth_password_field");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->input()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->input()->text().toStdString(), "secret");
  EXPECT_EQ(password->autofillHints(), QStringList{QStringLiteral("password")});
  auto* eye = keyed<QToolButton>(fields, "auth_password_visibility");
  EXPECT_EQ(eye->toolTip().toStdString(), "Show password");
  eye->click();
  // The label and the box toggle alike.
  tap(keyed(fields, "auth_remember_control"));
  keyed<QCheckBox>(fields, "auth_remember_checkbox")->click();
  keyed<QPushButton>(fields, "auth_forgot_password_button")->click();
  EXPECT_EQ(toggled, std::vector<bool>{true});
  // Both presses report true because the block was built with remember false and not rebuilt in
  // between. Had the first press changed the state it reports from, the second would say false.
  EXPECT_EQ(remembered, (std::vector<bool>{true, true}));
  EXPECT_EQ(forgot, 1);
  EXPECT_NE(keyed(fields, "auth_remember_row"), nullptr);
  delete fields;

  toggled.clear();
  remembered.clear();
  test::setLanguage(&page, "zh_CN");
  // The second build starts from the opposite values, so the eye and the remember control must now
  // report false.
  fields = build(true, true, false);
  password = keyed<AuthTextField>(fields, "auth_password_field");
  EXPECT_EQ(password->input()->echoMode(), QLineEdit::Normal);
  eye = keyed<QToolButton>(fields, "auth_password_visibility");
  EXPECT_EQ(eye->toolTip().toStdString(), "隐藏密码");
  eye->click();
  tap(keyed(fields, "auth_remember_control"));
  EXPECT_EQ(toggled, std::vector<bool>{false});
  EXPECT_EQ(remembered, std::vector<bool>{false});
  EXPECT_EQ(keyed(fields, "auth_forgot_password_button"), nullptr);
  EXPECT_EQ(keyed<QLabel>(fields, "auth_remember_label")->text().toStdString(), "记住账号");
  test::setLanguage(&page, "en");
}

TEST_F(AuthBlocksTest, ResetAndRegisterGroupsBuildOnlyWhatIsAsked) {
  ResetPasswordFields::Options hidden;
  auto* reset = add(new ResetPasswordFields(hidden, &page));
  // findChildren would list hidden inputs as well, so an empty result means none were built.
  EXPECT_TRUE(reset->findChildren<QLineEdit*>().isEmpty());
  ResetPasswordFields::Options shown;
  shown.shown = true;
  shown.countdown = 42;
  reset = add(new ResetPasswordFields(shown, &page));
  // Matches sendCodeState: 42 seconds left reads "42s" and disables the button. The lookup starts
  // at this block because earlier blocks stay on the page and can hold parts of the same name.
  EXPECT_EQ(keyed<QPushButton>(reset, "auth_send_code_button")->text().toStdString(), "42s");
  EXPECT_FALSE(keyed<QPushButton>(reset, "auth_send_code_button")->isEnabled());
  EXPECT_EQ(keyed<AuthTextField>(reset, "auth_code_field")->autofillHints(), QStringList{QStringLiteral("oneTimeCode")});
  EXPECT_EQ(keyed<AuthTextField>(reset, "auth_new_password_field")->autofillHints(),
            QStringList{QStringLiteral("newPassword")});

  RegisterFields::Options closed;
  closed.registrationClosed = true;
  closed.closedMessage = QStringLiteral("Registration is closed.");
  // These switches are on to prove that a closed registration overrides them.
  closed.showInviteField = closed.showCodeField = closed.showNote = true;
  auto* reg = add(new RegisterFields(closed, &page));
  EXPECT_TRUE(reg->findChildren<QLineEdit*>().isEmpty()) << "no field to keep focus";
  EXPECT_EQ(keyed<QLabel>(reg, "auth_register_closed_text")->text().toStdString(), "Registration is closed.");

  int sends = 0;
  RegisterFields::Options open;
  open.showInviteField = open.showCodeField = open.showNote = true;
  open.onSendCode = [&] { ++sends; };
  reg = add(new RegisterFields(open, &page));
  EXPECT_EQ(keyed<AuthTextField>(reg, "auth_invite_field")->findChild<QLineEdit*>()->placeholderText().toStdString(),
            "Invite Code (Optional)");
  EXPECT_NE(keyed(reg, "auth_register_note"), nullptr);
  EXPECT_NE(keyed(reg, "auth_register_password_field"), nullptr);
  // No countdown was set, so the button must be enabled by default: click() on a disabled one does
  // nothing and would leave sends at 0.
  keyed<QPushButton>(reg, "auth_send_code_button")->click();
  EXPECT_EQ(sends, 1);
  RegisterFields::Options bare;
  reg = add(new RegisterFields(bare, &page));
  EXPECT_EQ(reg->findChildren<QLineEdit*>().size(), 1);
  EXPECT_NE(keyed(reg, "auth_register_password_field"), nullptr);
}

TEST_F(AuthBlocksTest, Screenshots) {
  // The order matters: the English passes fill ltr and ltrArrow before the Arabic pass reads them.
  const struct {
    bool light;
    const char* language;
    const char* shot;
  } passes[] = {{true, "en", "auth_blocks_light"}, {false, "en", "auth_blocks_dark"}, {true, "ar", "auth_blocks_arabic"}};
  std::map<std::string, QRect> ltr;
  QImage ltrArrow;
  for (const auto& p : passes) {
    test::applyBuiltInTheme(p.light);
    QWidget form;
    form.setObjectName(QStringLiteral("auth_form"));
    form.setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the colour on the form itself; a rule without a selector would reach
    // its children too.
    form.setStyleSheet(QStringLiteral("#auth_form { background-color: %1; }").arg(toQColor(AppPalette::of().background).name()));
    test::setLanguage(&form, p.language);
    form.resize(460, 900);
    auto* column = new QVBoxLayout(&form);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* tabs = new QHBoxLayout();
    auto* login = new AuthTabButton(QStringLiteral("Login"), true, [] {}, &form);
    login->setObjectName(QStringLiteral("auth_tab_login"));
    auto* registerTab = new AuthTabButton(QStringLiteral("Register"), false, [] {}, &form);
    registerTab->setObjectName(QStringLiteral("auth_tab_register"));
    tabs->addWidget(login);
    tabs->addWidget(registerTab);
    column->addLayout(tabs);
    LoginPasswordFields::Options o;
    o.password = controller("hunter2");
    o.showForgotPassword = true;
    o.remember = true;
    column->addWidget(new LoginPasswordFields(o, &form));
    ResetPasswordFields::Options r;
    r.shown = true;
    r.countdown = 59;
    column->addWidget(new ResetPasswordFields(r, &form));
    RegisterFields::Options g;
    g.showInviteField = g.showNote = true;
    column->addWidget(new RegisterFields(g, &form));
    column->addWidget(new AuthErrorNotice(QStringLiteral("Wrong password"), QStringLiteral("KQ-C900"),
                                          QStringLiteral("Copy diagnostics"), [] {}, &form));
    column->addWidget(new AuthSubmitButton(QStringLiteral("Login"), false, [] {}, &form));
    column->addWidget(new AuthSubmitButton(QStringLiteral("Login"), true, [] {}, &form));
    column->addStretch(1);
    form.show();
    test::drainEvents();
    for (const char* key : {"auth_tab_login", "auth_password_field", "auth_remember_row", "auth_submit_button"}) {
      QWidget* widget = form.findChild<QWidget*>(QString::fromLatin1(key));
      ASSERT_NE(widget, nullptr) << key;
      const QRect rect(widget->mapTo(&form, QPoint()), widget->size());
      // English positions are the reference for the mirror check below. In a form 460 wide, a
      // block at x 24 that is 200 wide must move to 460 - 24 - 200 = 236 in Arabic.
      if (std::string(p.language) == "en") {
        ltr[key] = rect;
        continue;
      }
      // Right to left mirrors the blocks across the form.
      EXPECT_EQ(rect.x(), form.width() - ltr[key].x() - ltr[key].width()) << key;
    }
    // The forward arrow follows the reading direction.
    const QWidget* label = form.findChild<QWidget*>(QStringLiteral("auth_submit_label"));
    // The form holds two submit buttons, but the busy one has a ring in place of its label, so the
    // label lookup lands on the ready one.
    const QWidget* arrow = form.findChild<QWidget*>(QStringLiteral("auth_submit_arrow"));
    const int labelX = label->mapTo(&form, QPoint()).x(), arrowX = arrow->mapTo(&form, QPoint()).x();
    EXPECT_EQ(arrowX > labelX, std::string(p.language) == "en") << p.shot;
    const QImage arrowImage = static_cast<const QLabel*>(arrow)->pixmap().toImage();
    if (std::string(p.language) == "en" && p.light) {
      ltrArrow = arrowImage;
    } else if (std::string(p.language) == "ar") {
      // The head weighs on the side the arrow points to.
      auto centre = [](const QImage& image) {
        // Finds the horizontal centre of the ink, weighted by alpha, as a share of the width. With
        // ink only in the last of 4 columns it is 3.5 / 4 = 0.875; the mirrored image gives 0.5 /
        // 4 = 0.125, which is 1 - 0.875.
        double sum = 0, weight = 0;
        for (int y = 0; y < image.height(); ++y)
          for (int x = 0; x < image.width(); ++x) {
            sum += (x + 0.5) * qAlpha(image.pixel(x, y));
            weight += qAlpha(image.pixel(x, y));
          }
        return sum / weight / image.width();
      };
      // The English arrow must lean right to begin with; a symmetric image would pass the mirror
      // check below without having turned.
      EXPECT_GT(centre(ltrArrow), 0.5);
      EXPECT_NEAR(centre(arrowImage), 1.0 - centre(ltrArrow), 0.02) << "the arrow turns round";
    }
    test::saveScreenshot(&form, QString::fromLatin1(p.shot));
  }
}

}  // namespace
}  // namespace kq
