/*
 * Drives real dialogs over a shown window and checks what their coroutines answer. A typical test
 * starts the task, finds the open dialog with openDialog, acts on it by clicks, keys or closeWith,
 * then waits for the task's result. Clicks on the barrier and Escape are sent directly to the
 * widget, so the outcome does not depend on which window the platform has made active. Deletion of
 * dialog and barrier is deferred, so events are drained before checking that they are gone.
 */
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/scroll_area_accessibility.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Drains first so that queued work is done before the search. AppDialog declares no meta-object of
// its own, so the lookup matches any QDialog under the window; the tests open no other kind.
AppDialog* openDialog(QWidget& window) {
  test::drainEvents();
  const auto dialogs = window.findChildren<AppDialog*>();
  return dialogs.isEmpty() ? nullptr : dialogs.back();
}

// Looked up by object name because the barrier's class is local to the dialog's source file.
QWidget* barrierOf(QWidget& window) { return window.findChild<QWidget*>(QStringLiteral("app_dialog_barrier")); }

void clickOn(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  // The barrier acts on the press already, but it is deleted only through deferred deletion, so
  // the widget is still there to receive the release.
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

void pressEscape(QWidget* widget) {
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &key);
}

// An assistive tool part way through a dialog's scrolling body when the dialog closes: the hidden
// body no longer counts its scroll bar, and asked by the id the tool holds for a child past its
// end, Qt's scroll area answers with a wild pointer.
TEST(AppDialog, AClosedDialogLeavesAssistiveToolsNoScrollAreaWithFewerChildrenThanTheyRead) {
  // Installed before the scroll area's interface is first queried, so that the interface under
  // test comes from it.
  installScrollAreaAccessibility();
  QWidget window;
  window.resize(800, 600);
  window.show();
  QScrollArea* body = nullptr;
  QCoro::Task<std::optional<QVariant>> answer = showAppDialogValue(&window, [&body](AppDialog& dialog) {
    body = new QScrollArea(&dialog);
    auto* tall = new QWidget;
    // Far taller than the 200 pixel body, which forces the vertical scroll bar that the child
    // count below relies on.
    tall->setMinimumHeight(3000);
    body->setWidget(tall);
    body->setFixedSize(300, 200);
    return body;
  });
  AppDialog* dialog = openDialog(window);
  ASSERT_NE(dialog, nullptr);
  QAccessibleInterface* walked = QAccessible::queryAccessibleInterface(body);
  ASSERT_NE(walked, nullptr);
  // The id stands for what an assistive tool keeps between calls; the pointer itself is not used
  // after the close.
  const QAccessible::Id id = QAccessible::uniqueId(walked);
  const int read = walked->childCount();
  ASSERT_GE(read, 2) << "the viewport and the vertical scroll bar's box";
  // Hides the dialog at once but deletes it later, so the body still exists, hidden, when it is
  // asked again by id.
  dialog->closeWith(true);
  // Getting no interface for the id is also acceptable; one that does answer must not report fewer
  // children than were read before.
  if (QAccessibleInterface* asked = QAccessible::accessibleInterface(id)) {
    EXPECT_GE(asked->childCount(), read);
  }
  test::drainEvents();
}

// Runs each way out of the dialog against a fresh window. Cancel must give false and not none,
// since callers can tell a refusal from a dismissal.
TEST(AppDialog, ConfirmDialogAnswersTrueFalseOrNone) {
  const struct {
    const char* name;
    std::function<void(QWidget& window, AppDialog& dialog)> act;
    std::optional<bool> expected;
  } cases[] = {
      {"confirm", [](QWidget&, AppDialog& d) { d.findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm"))->click(); }, true},
      {"cancel", [](QWidget&, AppDialog& d) { d.findChild<QPushButton*>(QStringLiteral("confirm_dialog_cancel"))->click(); }, false},
      {"barrier", [](QWidget& w, AppDialog&) { clickOn(barrierOf(w)); }, std::nullopt},
      {"escape", [](QWidget&, AppDialog& d) { pressEscape(&d); }, std::nullopt},
  };
  for (const auto& c : cases) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    QCoro::Task<std::optional<bool>> answer =
        showConfirmDialog(&window, QStringLiteral("Remove Device"), QStringLiteral("Remove it?"), Glyph::warningMark,
                          QStringLiteral("Remove"), QStringLiteral("Cancel"), true);
    AppDialog* dialog = openDialog(window);
    ASSERT_NE(dialog, nullptr) << c.name;
    ASSERT_NE(barrierOf(window), nullptr);
    EXPECT_EQ(barrierOf(window)->geometry(), window.rect());
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm"))->property("destructive").toBool());
    c.act(window, *dialog);
    EXPECT_EQ(test::waitFor(std::move(answer)), c.expected) << c.name;
    // Two deferred deletions follow one another: the dialog's own, whose destroyed signal then
    // schedules the barrier's.
    test::drainEvents();
    EXPECT_EQ(barrierOf(window), nullptr) << "the barrier goes with the dialog";
    EXPECT_EQ(openDialog(window), nullptr);
  }
}

// Cancel is the secondary button and confirm the primary one, in the danger colours only when
// the question is destructive: two filled buttons would not tell the answers apart.
TEST(AppDialog, TheConfirmDialogsButtonsTellTheAnswersApart) {
  // Both values are needed: the confirm button must follow the flag, while the primary and
  // secondary roles must stay the same.
  for (const bool destructive : {true, false}) {
    SCOPED_TRACE(destructive ? "destructive" : "plain");
    QWidget window;
    window.resize(800, 600);
    window.show();
    QCoro::Task<std::optional<bool>> answer =
        showConfirmDialog(&window, QStringLiteral("Remove Device"), QStringLiteral("Remove it?"), Glyph::warningMark,
                          QStringLiteral("Remove"), QStringLiteral("Cancel"), destructive);
    AppDialog* dialog = openDialog(window);
    ASSERT_NE(dialog, nullptr);
    // The content is searched by its QPushButton base and object name, then cast to reach the
    // button's own primary() and destructive() state.
    auto* cancel = dynamic_cast<AppDialogButton*>(dialog->findChild<QPushButton*>(QStringLiteral("confirm_dialog_cancel")));
    auto* confirm = dynamic_cast<AppDialogButton*>(dialog->findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm")));
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(confirm, nullptr);
    EXPECT_FALSE(cancel->primary());
    EXPECT_TRUE(confirm->primary());
    EXPECT_EQ(confirm->destructive(), destructive);
    EXPECT_EQ(cancel->width(), confirm->width()) << "equal widths";
    cancel->click();
    // An empty optional does not equal false, so this also fails if cancelling were reported as a
    // dismissal.
    EXPECT_EQ(test::waitFor(std::move(answer)), false);
  }
}

TEST(AppDialog, UndismissibleDialogWaitsForItsOwnAnswer) {
  QWidget window;
  window.resize(800, 600);
  window.show();
  AppDialogBuilder builder = [](AppDialog& dialog) { return new QWidget(&dialog); };
  AppDialogOptions options;
  options.barrierDismissible = false;
  QCoro::Task<std::optional<int>> answer = showAppDialog<int>(&window, builder, options);
  AppDialog* dialog = openDialog(window);
  ASSERT_NE(dialog, nullptr);
  // The three attempts all end in reject(), which an undismissible dialog ignores; the same dialog
  // must still be there and visible afterwards.
  clickOn(barrierOf(window));
  pressEscape(dialog);
  dialog->close();
  test::drainEvents();
  ASSERT_EQ(openDialog(window), dialog) << "still up";
  EXPECT_TRUE(dialog->isVisible());
  // Bypasses reject(), and the int passes through QVariant back to the type named in
  // showAppDialog<int>.
  dialog->closeWith(42);
  EXPECT_EQ(test::waitFor(std::move(answer)), 42);
}

TEST(AppDialog, WindowGoingAwayAnswersNone) {
  // Held by pointer so that the window can be destroyed while the answer is still pending.
  auto window = std::make_unique<QWidget>();
  window->show();
  AppDialogBuilder builder = [](AppDialog& dialog) { return new QWidget(&dialog); };
  QCoro::Task<std::optional<QString>> answer = showAppDialog<QString>(window.get(), builder);
  ASSERT_NE(openDialog(*window), nullptr);
  // Deletes the dialog as a child without any closeWith; its destroyed handler supplies the empty
  // answer, so the waiting coroutine does not hang.
  window.reset();
  EXPECT_EQ(test::waitFor(std::move(answer)), std::nullopt);
}

}  // namespace
}  // namespace kq
