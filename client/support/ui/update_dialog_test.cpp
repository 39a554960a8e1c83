/*
 * Opens the update prompt in a 900 by 700 window and checks what the user sees and what comes back
 * out: skip calls, links handed to the opener, notices and whether the prompt's task has finished.
 * Tests start with `open`, find widgets by object name through `keyed`, act on them, then ask
 * `closed`. `opened` and `skips` are shared by every prompt a test opens, so a loop that counts
 * one of them clears it for each row.
 */
#include "client/support/ui/update_dialog.h"

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include "client/foundation/ui/app_toast.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Builds a link on the first host of the platform's own list, so it passes the dialog's link check
// whatever that list holds. The list must not be empty, because `front()` reads its first entry.
std::string allowed(const char* file) { return "https://" + PlatformProfile::instance().downloadHosts().front() + "/" + file; }

UpdateCheckResult update(bool forced, std::vector<UpdateDownloadUrl> downloads, std::string notes = {}) {
  UpdateCheckResult r;
  r.hasUpdate = true;
  r.forceUpdate = forced;
  r.latestVersion = "1.3.0";
  r.releaseNotes = std::move(notes);
  r.downloadUrls = std::move(downloads);
  return r;
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  // Can be called again within one test: assigning the new window deletes the previous one
  // together with its dialog, so lookups then see only the latest prompt. The language is set on
  // the window before the prompt is built under it.
  void open(UpdateCheckResult result, const char* language = "en") {
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    window->resize(900, 700);
    window->show();
    // The task is stored rather than awaited, since it finishes only when the prompt closes and
    // waiting here would hold up the test.
    shown.emplace(UpdateDialog::show(
        window.get(), std::move(result), [this] { ++skips; },
        [this](const QUrl& url) {
          opened.push_back(url.toString().toStdString());
          return opens;
        }));
    test::drainEvents();
  }
  // The notice is removed first, so one test's message cannot be read by the next. The window goes
  // while the fixture's fields still exist, because the callbacks given to the prompt write to
  // them.
  void TearDown() override {
    if (QWidget* notice = currentAppToast()) delete notice;
    window.reset();
    test::drainEvents();
  }
  // Only a visible dialog counts, so one that has been closed but not yet destroyed reads as none.
  AppDialog* dialog() const {
    test::drainEvents();
    for (AppDialog* d : window->findChildren<AppDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  // Null means either no visible dialog or no child of type T with that name. A check that
  // something is absent therefore needs another check that the dialog itself is there.
  template <typename T = QWidget>
  T* keyed(const char* key) const {
    AppDialog* d = dialog();
    return d ? d->findChild<T*>(QString::fromLatin1(key)) : nullptr;
  }
  // Also false when no prompt was ever started.
  bool closed() {
    test::drainEvents();
    return shown && shown->isReady();
  }
  // The barrier is searched from the window, as it is not taken to be a child of the dialog. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void tapBarrier() {
    QWidget* barrier = window->findChild<QWidget*>(QStringLiteral("app_dialog_barrier"));
    ASSERT_NE(barrier, nullptr);
    // The press goes straight to the barrier at a point near its top left corner, so it does not
    // depend on what lies under the real mouse pointer.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), barrier->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(barrier, &press);
  }
  // Sent to the dialog directly, so window focus does not matter, but a dialog must be visible to
  // receive it.
  void pressEscape() {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(dialog(), &key);
  }
  std::string noticeText() const {
    QWidget* notice = currentAppToast();
    if (!notice) return "";
    return notice->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text().toStdString();
  }

  std::unique_ptr<QWidget> window;
  std::optional<QCoro::Task<void>> shown;
  std::vector<std::string> opened;
  // What the fake opener answers; false plays a platform that could not open the link.
  bool opens = true;
  int skips = 0;
};

TEST_F(UpdateDialogTest, ARequiredUpdateShowsItsChipOffersNoLaterAndCannotBeDismissed) {
  open(update(true, {{"Windows installer", allowed("setup.exe")}, {"Portable", allowed("app.zip")}}));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_NE(keyed("update_dialog_required"), nullptr);
  EXPECT_EQ(keyed("update_dialog_later"), nullptr);
  EXPECT_EQ(keyed<QLabel>("update_dialog_version")->text(), QStringLiteral("v1.3.0"));
  EXPECT_EQ(keyed<QLabel>("update_dialog_title")->text(), QStringLiteral("New Version Available"));
  // Three attempts to dismiss in a row. One check after them is enough, since the task stays
  // finished once any of them has ended it.
  tapBarrier();
  pressEscape();
  dialog()->close();
  EXPECT_FALSE(closed());
  // Button names count from 1, so `_2` is the second link, the zip.
  keyed<QPushButton>("update_dialog_download_2")->click();
  EXPECT_EQ(opened, std::vector<std::string>{allowed("app.zip")});
  EXPECT_FALSE(closed()) << "a download keeps the prompt open";
  EXPECT_EQ(skips, 0);
}

TEST_F(UpdateDialogTest, LaterSkipsAndClosesTheBarrierOnlyCloses) {
  const struct {
    const char* how;
    // Expected calls of the skip callback. All three ways finish the task, but only the button
    // counts as a skip.
    int skips;
  } cases[] = {{"later", 1}, {"barrier", 0}, {"escape", 0}};
  for (const auto& c : cases) {
    skips = 0;
    open(update(false, {{"Windows installer", allowed("setup.exe")}}));
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(keyed("update_dialog_required"), nullptr);
    const std::string how = c.how;
    if (how == "later") keyed<QPushButton>("update_dialog_later")->click();
    if (how == "barrier") tapBarrier();
    if (how == "escape") pressEscape();
    EXPECT_TRUE(closed()) << c.how;
    EXPECT_EQ(skips, c.skips) << c.how;
  }
}

TEST_F(UpdateDialogTest, OnlyTheFirstDownloadIsPrimaryAndEmptyNotesShowNoBox) {
  open(update(false, {{"A", allowed("a.exe")}, {"B", allowed("b.exe")}, {"C", allowed("c.exe")}}));
  EXPECT_TRUE(keyed("update_dialog_download_1")->property("primary").toBool());
  EXPECT_FALSE(keyed("update_dialog_download_2")->property("primary").toBool());
  EXPECT_FALSE(keyed("update_dialog_download_3")->property("primary").toBool());
  for (const char* key : {"update_dialog_download_1", "update_dialog_download_2", "update_dialog_later"})
    EXPECT_EQ(keyed(key)->height(), 48) << key;
  EXPECT_EQ(keyed("update_dialog_notes"), nullptr);

  std::string notes;
  // The tags are there to prove that notes are not read as rich text: the accessible name must
  // equal the raw string, tags included.
  for (int i = 0; i < 40; ++i) notes += "Line <b>" + std::to_string(i) + "</b>\n";
  open(update(false, {{"A", allowed("a.exe")}}, notes));
  auto* box = keyed<QScrollArea>("update_dialog_notes");
  ASSERT_NE(box, nullptr);
  // Forty lines need more room than this, so the limit shows that the box scrolls instead of
  // growing.
  EXPECT_LE(box->height(), 160);
  EXPECT_EQ(keyed<QLabel>("update_dialog_notes_text")->accessibleName().toStdString(), notes) << "shown as written";
  EXPECT_LE(keyed("update_dialog_surface")->width(), 400);
  // The surface may take 86 percent of the window's height: 700 * 0.86 = 602.
  EXPECT_LE(keyed("update_dialog_surface")->height(), qRound(700 * 0.86));
}

TEST_F(UpdateDialogTest, OnlyAllowListedHttpsLinksAreOpened) {
  // `platformOpens` is the opener's answer, `asked` whether the opener may be called at all, and
  // `notice` how the message must begin. The http row and the row with a user name both use an
  // allowed host, so the host alone does not let a link through.
  const struct {
    std::string url;
    bool platformOpens;
    bool asked;
    const char* notice;
  } cases[] = {
      {allowed("setup.exe"), true, true, ""},
      {allowed("setup.exe"), false, true, "Could not open the download link."},
      {"http://" + PlatformProfile::instance().downloadHosts().front() + "/setup.exe", true, false,
       "The download link is invalid."},
      {"https://evil.example/setup.exe", true, false, "The download link is invalid."},
      {"https://user@" + PlatformProfile::instance().downloadHosts().front() + "/setup.exe", true, false,
       "The download link is invalid."},
      {"javascript:alert(1)", true, false, "The download link is invalid."},
  };
  for (const auto& c : cases) {
    opened.clear();
    opens = c.platformOpens;
    open(update(false, {{"Download", c.url}}));
    keyed<QPushButton>("update_dialog_download_1")->click();
    EXPECT_EQ(opened.size(), c.asked ? 1u : 0u) << c.url;
    // `rfind(x, 0) == 0` means "starts with". An empty expected text matches anything, which is
    // why the next line separately checks whether a notice exists.
    EXPECT_EQ(noticeText().rfind(c.notice, 0), 0u) << c.url << " -> " << noticeText();
    EXPECT_EQ(currentAppToast() != nullptr, *c.notice != 0) << c.url;
    EXPECT_FALSE(closed());
    // Otherwise the next row could read this row's message.
    if (QWidget* notice = currentAppToast()) delete notice;
  }
}

TEST_F(UpdateDialogTest, ARequiredUpdateWithoutLinksShowsNothing) {
  // Must exist before `open`, because the line is logged while the prompt is being started.
  test::LogCapture logs;
  open(update(true, {}));
  EXPECT_EQ(dialog(), nullptr);
  // The caller still gets a task, one that is already finished, so code awaiting the prompt does
  // not hang.
  EXPECT_TRUE(closed());
  EXPECT_EQ(logs.count("[UpdateDialog] force_update=true but download_urls is empty, skipping dialog to avoid a "
                       "dead-end unclosable modal"),
            1u);
}

TEST_F(UpdateDialogTest, ALongDownloadNameKeepsToTwoLines) {
  open(update(false, {{std::string(1000, 'W'), allowed("a.exe")}}));
  QWidget* button = keyed("update_dialog_download_1");
  PlainTextLabel* label = nullptr;
  // The search goes by QLabel and the cast then picks out the label type that can report whether
  // its text was cut.
  for (QLabel* l : button->findChildren<QLabel*>())
    if (auto* e = dynamic_cast<PlainTextLabel*>(l)) label = e;
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->elided());
  // The same height as a button with a short name, so the long text is cut rather than making the
  // button grow.
  EXPECT_EQ(button->height(), 48);
  EXPECT_LE(button->width(), 400);
}

TEST_F(UpdateDialogTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    bool forced;
    const char* shot;
  } passes[] = {{true, "en", false, "update_dialog_light"},
                {false, "en", true, "update_dialog_dark_required"},
                {true, "ar", false, "update_dialog_arabic"}};
  for (const auto& p : passes) {
    // The theme is set before `open`, so the dialog is built under it.
    test::applyBuiltInTheme(p.light);
    open(update(p.forced, {{"Windows installer (x64)", allowed("setup.exe")}, {"Mirror download", allowed("m.exe")}},
                "• Faster node switching\n• Fixes for the system proxy on resume"),
         p.language);
    ASSERT_NE(dialog(), nullptr);
    test::saveScreenshot(dialog(), QString::fromLatin1(p.shot));
  }
}

}  // namespace
}  // namespace kq
