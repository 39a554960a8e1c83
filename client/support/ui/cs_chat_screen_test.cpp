// The chat page over the real service, a scripted panel and the fake clock: its texts and
// controls in English and Chinese for each state, both presentations, the thumbnails' memory and
// placeholders, paste through the clipboard, and screenshots in light, dark and Arabic.
#include "client/support/ui/cs_chat_screen.h"
#include "client/support/ui/cs_chat_push.h"

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QToolButton>

#include "client/support/testing/chat_image_fixtures.h"
#include "client/support/testing/cs_chat_fixture.h"
#include "client/ui_kit/controls/root_overlay.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/theme/palettes.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Turns the list into a JSON array in the given order, which is the order the scripted history
// keeps.
Json messages(std::vector<Json> items) { return Json(std::move(items)); }

// The timestamp is the same for each text message, so tests tell messages apart by seq, role and
// body only.
Json text(std::int64_t seq, const char* role, const char* body) {
  return Json{{"seq", seq}, {"role", role}, {"content_type", "text"}, {"text", body}, {"created_at", "2026-12-01T10:00:00Z"}};
}

// An image message carries no picture: its text is null and its timestamp empty. The bytes come
// from a separate cs.get_image call made with the same seq.
Json image(std::int64_t seq) {
  return Json{{"seq", seq}, {"role", "agent"}, {"content_type", "image"}, {"text", nullptr}, {"created_at", ""}};
}

// Holds one scripted session with its window. A test sets status and history, or replaces single
// answers, before open(), because open() boots the page and waits for the first result.
struct Page : test::ChatFixture {
  test::FakeClock clock;
  std::string status = "open";
  Json history = Json::array();
  std::unique_ptr<QWidget> window;
  CsChatScreen* screen = nullptr;

  // Both answers are in place before a screen exists, so the boot never meets an unscripted
  // history or image call. A test that needs another outcome overwrites the entry by its name.
  Page() {
    openAnswers("s1");
    // The answer reads status and history through this at each call, so a change made after open()
    // shows at the next poll.
    panel.answers["cs.history"] = [this](const Json& params) {
      // Only messages with a seq above the caller's since are returned, as a poll expects. With
      // messages 1 and 2 in the history, since 0 gives both, since 1 gives only 2 and since 2
      // gives none.
      Json page{{"status", status}, {"messages", Json::array()}};
      for (const Json& m : history)
        if (m["seq"].get<std::int64_t>() > params["since"].get<std::int64_t>()) page["messages"].push_back(m);
      return page;
    };
    panel.answers["cs.get_image"] = [](const Json& params) {
      // Seq 99 is the picture that cannot be had: the answer is a valid object without image_b64,
      // not an error. The thumbnail test uses it to get a failed row.
      if (params["seq"] == 99) return Json::object();  // nothing there
      const std::string png = test::picturePng(40, 30);
      return Json{{"image_b64", QByteArray::fromStdString(png).toBase64().toStdString()}};
    };
  }
  // The screen holds references to the service and the clock, so the window that owns it goes
  // first. The drain then lets work that was still queued finish while both are alive.
  ~Page() {
    window.reset();
    test::drainEvents();
  }
  // With boot false the page is built and shown but start() is not called, which keeps it in its
  // loading state. The window owns the screen, so the raw pointer is valid only as long as the
  // window.
  void open(const char* language, bool embedded, bool boot = true) {
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    window->resize(720, 640);
    CsChatContext context;
    // Reads login when asked rather than copying it now, so a test could change the login under an
    // open page.
    context.loginGeneration = [this] { return login; };
    context.platform = "linux";
    screen = new CsChatScreen(service, std::move(context), {embedded, std::nullopt, [] {}}, window.get(), clock);
    screen->resize(window->size());
    window->show();
    if (boot) {
      screen->start();
      settle();
    }
  }
  // Either outcome of the boot ends the wait, so tests whose cs.open throws can settle too. The
  // drains before it let the boot get going, and those after it let the page rebuild from the
  // result; several rounds are run because one event may queue another.
  void settle() {
    for (int i = 0; i < 5; ++i) test::drainEvents();
    test::waitUntil([this] { return !screen->state().loading() || screen->state().openError(); });
    for (int i = 0; i < 5; ++i) test::drainEvents();
  }
  template <typename W>
  W* child(const char* name) const {
    return screen->findChild<W*>(QString::fromLatin1(name));
  }
  // A label that does not exist and one that is hidden both read as "(hidden)", so the tables
  // below do not tell the two apart. Visibility is judged relative to the screen, whatever the
  // state of the window around it.
  std::string visibleText(const char* name) const {
    auto* label = child<QLabel>(name);
    return label && label->isVisibleTo(screen) ? label->text().toStdString() : "(hidden)";
  }
};

// Each row gets a fresh page, because the status is read during the boot that open() runs.
TEST(CsChatScreen, StatusTextsByPresentationAndLanguage) {
  struct Row {
    const char* status;
    const char* language;
    bool embedded;
    const char* banner;
    const char* subtitle;
  };
  // Embedded rows expect their text in the banner and standalone rows in the subtitle, with the
  // other place hidden. The closed text is expected in Chinese under English as well, "closed" and
  // "resolved" share it, and a status without a text, such as "queued", shows in neither place.
  const Row rows[] = {
      {"open", "zh_CN", true, "等待客服接入…", "(hidden)"},
      {"open", "en", true, "Waiting for support…", "(hidden)"},
      {"agent", "zh_CN", false, "(hidden)", "客服为您服务中"},
      {"agent", "en", false, "(hidden)", "An agent is helping you"},
      {"ai", "en", true, "AI assistant is helping you", "(hidden)"},
      {"ai", "zh_CN", true, "AI 助手为您解答", "(hidden)"},
      {"closed", "en", false, "(hidden)", "会话已结束"},
      {"resolved", "en", true, "会话已结束", "(hidden)"},
      {"queued", "en", false, "(hidden)", "(hidden)"},
  };
  for (const Row& row : rows) {
    Page page;
    page.status = row.status;
    page.open(row.language, row.embedded);
    EXPECT_EQ(page.visibleText("cs_chat_status_banner"), row.banner) << row.status << " " << row.language;
    EXPECT_EQ(page.visibleText("cs_chat_subtitle"), row.subtitle) << row.status << " " << row.language;
  }
}

// Here only the service, clock and login of the page are used; its own open() is not called. The
// local window is declared after the page and so is destroyed before the service the screen refers
// to.
TEST(CsChatScreen, APushedScreenCoversTheRootAppFollowsItsSizeAndItsBackClosesIt) {
  Page page;
  auto window = std::make_unique<QWidget>();
  window->resize(720, 640);
  auto* rootApp = new QWidget(window.get());
  rootApp->setObjectName(QString::fromLatin1(kRootAppName));
  // The offset of 40 matters: the pushed screen must take the root app's rect, which starts at
  // 0,0, and not its geometry within the window.
  rootApp->setGeometry(0, 40, 720, 600);
  // The push starts from a widget inside the root app, so the screen's parent has to be found by
  // going up from it.
  auto* row = new QWidget(rootApp);
  window->show();
  CsChatContext context;
  context.loginGeneration = [&page] { return page.login; };
  context.platform = "linux";
  QPointer<CsChatScreen> screen = pushCsChatScreen(row, page.service, std::move(context), std::nullopt, page.clock);
  // settle() reads the screen through this member, which open() would have set.
  page.screen = screen;
  page.settle();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->parentWidget(), rootApp);
  EXPECT_EQ(screen->geometry(), rootApp->rect());
  EXPECT_TRUE(screen->isVisible());
  // The geometry is checked with no event drain in between, so the screen has to follow within the
  // resize itself.
  rootApp->resize(500, 420);
  EXPECT_EQ(screen->geometry(), QRect(0, 0, 500, 420));
  QToolButton* back = nullptr;
  // The back button is found by its tooltip, so changing that text breaks this test.
  for (QToolButton* button : screen->findChildren<QToolButton*>())
    if (button->toolTip() == QStringLiteral("返回")) back = button;
  ASSERT_NE(back, nullptr);
  back->click();
  EXPECT_TRUE(test::waitUntil([&] { return screen.isNull(); }));
  // The QPointer cleared itself when the screen was deleted, but this plain pointer did not and
  // would be left dangling.
  page.screen = nullptr;
}

// A closed session still shows its input bar; the controls are disabled and the placeholder gives
// the reason.
TEST(CsChatScreen, AClosedSessionDisablesItsControlsInEveryLanguage) {
  for (const char* language : {"en", "zh_CN"}) {
    Page page;
    page.status = "closed";
    page.open(language, false);
    EXPECT_FALSE(page.child<QToolButton>("cs_chat_image_button")->isEnabled()) << language;
    EXPECT_FALSE(page.child<QToolButton>("cs_chat_send_button")->isEnabled()) << language;
    EXPECT_FALSE(page.child<QPlainTextEdit>("cs_chat_input")->isEnabled()) << language;
    EXPECT_EQ(page.child<QPlainTextEdit>("cs_chat_input")->placeholderText().toStdString(), "会话已结束") << language;
  }
}

// Whitespace counts as nothing to send: three spaces leave the button off, while " hi " turns it
// on.
TEST(CsChatScreen, TheSendButtonFollowsTheTrimmedInput) {
  for (const auto& [language, idle] : {std::pair{"en", "Send message"}, std::pair{"zh_CN", "发送消息"}}) {
    Page page;
    page.open(language, true);
    auto* send = page.child<QToolButton>("cs_chat_send_button");
    auto* input = page.child<QPlainTextEdit>("cs_chat_input");
    EXPECT_FALSE(send->isEnabled());
    input->setPlainText(QStringLiteral("   "));
    EXPECT_FALSE(send->isEnabled());
    input->setPlainText(QStringLiteral(" hi "));
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(send->toolTip().toStdString(), idle);
    EXPECT_EQ(send->accessibleName().toStdString(), idle);
  }
}

TEST(CsChatScreen, WelcomeLoadingAndOpenFailure) {
  {
    Page page;
    page.open("en", false);
    EXPECT_EQ(page.visibleText("cs_chat_welcome"), "有什么可以帮您?");
  }
  {
    Page page;
    // The boot is left out, so the loading label must come from the constructor alone.
    page.open("en", false, false);
    EXPECT_NE(page.child<QLabel>("cs_chat_loading"), nullptr);
  }
  for (const auto& [language, message] : {std::pair{"en", "Support is temporarily unavailable. Please retry later."},
                                          std::pair{"zh_CN", "客服暂时不可用,请稍后重试"}}) {
    Page page;
    // Replaced before open(), so the very first call of the boot fails.
    page.panel.answers["cs.open"] = [](const Json&) -> Json { throw StateError("down"); };
    page.open(language, true);
    // Only the beginning is compared, which leaves the label free to add details after the
    // message.
    const std::string shown = page.visibleText("cs_chat_open_error");
    EXPECT_TRUE(shown.starts_with(message)) << shown;
    EXPECT_EQ(page.visibleText("cs_chat_status_banner"), "(hidden)");
    EXPECT_FALSE(page.child<QPlainTextEdit>("cs_chat_input")->isVisibleTo(page.screen));
  }
}

// The failing answer is set after open(), so the boot succeeds and only polls fail. Each 3 s step
// lets one poll run: failures one and two leave the banner hidden, the third shows it, and a
// single good poll hides it again.
TEST(CsChatScreen, TheUnstableBannerShowsFromTheThirdFailedPoll) {
  Page page;
  page.open("en", true);
  page.panel.answers["cs.history"] = [](const Json&) -> Json { throw StateError("poll failed"); };
  for (int i = 1; i <= 3; ++i) {
    page.clock.advance(3s);
    test::drainEvents();
    EXPECT_EQ(page.visibleText("cs_chat_unstable_banner"), i < 3 ? "(hidden)" : "Connection unstable, retrying…") << i;
  }
  page.panel.answers["cs.history"] = [](const Json&) { return Json{{"status", "open"}, {"messages", Json::array()}}; };
  page.clock.advance(3s);
  test::drainEvents();
  EXPECT_EQ(page.visibleText("cs_chat_unstable_banner"), "(hidden)");
}

// The history includes a delivered message of the user's own, so the count of zero shows that the
// retry depends on the failure and not on the role.
TEST(CsChatScreen, FailedMessagesCarryTheirRetryAndDeliveredOnesDoNot) {
  for (const auto& [language, tip] : {std::pair{"en", "Retry send"}, std::pair{"zh_CN", "重试发送"}}) {
    Page page;
    page.history = messages({text(1, "user", "delivered"), text(2, "agent", "hello")});
    page.panel.answers["cs.send"] = [](const Json&) -> Json { throw StateError("send failed"); };
    page.open(language, true);
    EXPECT_EQ(page.screen->findChildren<QToolButton*>(QStringLiteral("cs_chat_retry")).size(), 0);
    page.child<QPlainTextEdit>("cs_chat_input")->setPlainText(QStringLiteral("lost"));
    // Waits for the send itself to end; the drain after it lets the list rebuild with the failed
    // row.
    test::waitFor(page.screen->state().sendText());
    test::drainEvents();
    const auto retries = page.screen->findChildren<QToolButton*>(QStringLiteral("cs_chat_retry"));
    ASSERT_EQ(retries.size(), 1);
    EXPECT_EQ(retries[0]->toolTip().toStdString(), tip);
  }
}

// Twenty-two pictures are asked for: 1 to 21 succeed and 99 fails. With room for 20, storing the
// 21st drops seq 1, so the order starts at 2, yet all 21 rows still show a picture. The 6 s at the
// end cover two further polls, which must not ask again.
TEST(CsChatScreen, ThumbnailsLoadOnceKeepTwentyAndMarkWhatFailed) {
  Page page;
  std::vector<Json> items;
  for (std::int64_t seq = 1; seq <= 21; ++seq) items.push_back(image(seq));
  items.push_back(image(99));
  page.history = messages(items);
  page.open("en", true);
  // A row loses its loading label on success and on failure alike, so none left means each request
  // has settled.
  test::waitUntil([&] { return page.screen->findChildren<QLabel*>(QStringLiteral("cs_chat_thumbnail_loading")).isEmpty(); });
  test::drainEvents();
  EXPECT_EQ(page.screen->imageCacheOrder().size(), 20u);
  EXPECT_EQ(page.screen->imageCacheOrder().front(), 2);  // the first one went out
  // Shown rows keep their picture; only the memory is bounded.
  EXPECT_EQ(page.screen->findChildren<QToolButton*>(QStringLiteral("cs_chat_thumbnail")).size(), 21);
  const auto failed = page.screen->findChildren<QLabel*>(QStringLiteral("cs_chat_thumbnail_failed"));
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(failed[0]->text().toStdString(), "[Image failed to load]");
  EXPECT_EQ(page.panel.count("cs.get_image"), 22u);
  // Nothing more is asked while the page lives, the empty answer included.
  page.clock.advance(6s);
  test::drainEvents();
  EXPECT_EQ(page.panel.count("cs.get_image"), 22u);
}

TEST(CsChatScreen, AMessagesTextBecomesSelectableOnceThePointerComesOverIt) {
  MotionPreference::instance().setReduced(true);  // the rows at once, fully opaque
  Page page;
  page.history = messages({text(1, "agent", "Your order is ready"), text(2, "user", "Thanks")});
  page.open("en", true);
  page.clock.advance(1s);
  test::drainEvents();
  const auto labels = page.screen->findChildren<QLabel*>(QStringLiteral("cs_chat_text"));
  ASSERT_EQ(labels.size(), 2);
  for (QLabel* label : labels) EXPECT_EQ(label->textInteractionFlags() & Qt::TextSelectableByMouse, 0) << label->text().toStdString();
  // The enter event goes straight to the first label, without moving a real pointer. The second
  // label must stay unselectable, since the change is made per label.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(labels[0], &enter);
  EXPECT_NE(labels[0]->textInteractionFlags() & Qt::TextSelectableByMouse, 0);
  EXPECT_EQ(labels[1]->textInteractionFlags() & Qt::TextSelectableByMouse, 0);
  // The user's bubble is drawn in the accent colour, support's in the card colour.
  const QImage shot = page.screen->grab().toImage();
  // Samples a point 6 pixels in from the bubble's left edge at half its height, where the bare
  // fill is expected and not text. The grab is in device pixels, so at a ratio of 2 the point
  // (106, 20) is read at (212, 40).
  const auto fillOf = [&](const char* bubble) {
    auto* frame = page.screen->findChild<QWidget*>(QString::fromLatin1(bubble));
    return QColor(shot.pixel(frame->mapTo(page.screen, QPoint(6, frame->height() / 2)) * shot.devicePixelRatio()));
  };
  EXPECT_NE(fillOf("cs_bubble_user"), fillOf("cs_bubble_support"));
  EXPECT_EQ(fillOf("cs_bubble_user"), toQColor(AppPalette::of().accent));
  // The preference is shared by the whole process, so it is put back for the tests that follow.
  MotionPreference::instance().setReduced(false);
}

// One shortcut has two outcomes: an image on the clipboard is sent and leaves the typed text
// alone, while text is inserted at the caret.
TEST(CsChatScreen, PasteSendsTheClipboardImageAsPng) {
  Page page;
  page.panel.answers["cs.send_image"] = [](const Json&) { return Json{{"seq", 5}}; };
  page.open("en", true);
  // The uneven size of 8 by 6 would reveal swapped sides or a rescaled picture in the bytes that
  // were sent.
  QImage picture(8, 6, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QGuiApplication::clipboard()->setImage(picture);
  auto* input = page.child<QPlainTextEdit>("cs_chat_input");
  input->setPlainText(QStringLiteral("typed"));
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
  QApplication::sendEvent(input, &paste);
  test::waitUntil([&] { return page.panel.count("cs.send_image") == 1; });
  const Json sent = page.panel.callsOf("cs.send_image").at(0);
  const std::string bytes = QByteArray::fromBase64(QByteArray::fromStdString(sent["image_b64"].get<std::string>())).toStdString();
  EXPECT_EQ(test::pictureFormat(bytes), "png");
  EXPECT_EQ(test::pictureSize(bytes), QSize(8, 6));
  EXPECT_EQ(input->toPlainText().toStdString(), "typed");
  // setPlainText leaves the caret at the start, so without this the paste would give " moretyped".
  input->moveCursor(QTextCursor::End);  // where a typing user's caret is
  QGuiApplication::clipboard()->setText(QStringLiteral(" more"));
  QApplication::sendEvent(input, &paste);
  test::drainEvents();
  EXPECT_EQ(input->toPlainText().toStdString(), "typed more");
}

// Nothing is asserted about the look; the pictures are saved for viewing. The passes together
// cover both themes, both presentations and three languages.
TEST(CsChatScreen, Screenshots) {
  const struct {
    bool light;
    const char* language;
    bool embedded;
    const char* shot;
  } passes[] = {{true, "en", false, "cs_chat_light"}, {false, "zh_CN", true, "cs_chat_dark_embedded"},
                {true, "ar", false, "cs_chat_arabic"}};
  for (const auto& p : passes) {
    // Applied before the page is built, so the widgets take their colours from the right theme
    // from the start.
    test::applyBuiltInTheme(p.light);
    Page page;
    page.status = "agent";
    page.history = messages({text(1, "agent", "Hello, how can we help?"), text(2, "user", "My node does not connect."),
                             image(3)});
    page.open(p.language, p.embedded);
    // Without this wait the picture could be taken while the thumbnail still shows its
    // placeholder.
    test::waitUntil([&] { return page.screen->findChildren<QLabel*>(QStringLiteral("cs_chat_thumbnail_loading")).isEmpty(); });
    page.clock.advance(1s);
    // The rows' delays ran on the fake clock; their 300 ms fades run on the toolkit's own timers.
    (void)test::waitUntil([] { return false; }, 700ms);
    test::saveScreenshot(page.screen, QString::fromLatin1(p.shot));
  }
}

}  // namespace
}  // namespace kq
