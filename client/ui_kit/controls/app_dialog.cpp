/*
 * Shows a dialog over a caller's window and hands its answer back through a coroutine.
 * showAppDialogValue makes the dialog and a barrier as children of the window, lets the builder
 * fill the dialog, shows both and suspends until the dialog finishes or is destroyed. An answer
 * goes through closeWith into value_, which the finished handler reads; reject() leaves value_
 * empty, so a dismissal reads as none. While visible, the dialog fits itself again whenever its
 * layout or the window changes. The confirmation dialog is one use of this path, with two buttons
 * that answer true or false.
 */
#include "client/ui_kit/controls/app_dialog.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/shared_task.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/dialog_views.h"

namespace kq {
namespace {

// Covers the caller's window while the dialog is up and takes its pointer and key input.
class DialogBarrier : public QWidget {
 public:
  DialogBarrier(QWidget* window, AppDialog* dialog, QColor color, bool dismissible)
      : QWidget(window), dialog_(dialog), color_(color), dismissible_(dismissible) {
    setObjectName(QStringLiteral("app_dialog_barrier"));
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    // No layout manages the barrier, so it watches the window to keep covering it after a resize.
    window->installEventFilter(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), color_);
  }
  // The base class is not called, so the press stays accepted and does not travel on to the window
  // beneath. dialog_ is null between the dialog's deletion and the barrier's own, which is
  // deferred.
  void mousePressEvent(QMouseEvent*) override {
    if (!dialog_) return;
    if (dismissible_) {
      dialog_->reject();
    } else {
      dialog_->raise();
      dialog_->activateWindow();
    }
  }
  void keyPressEvent(QKeyEvent*) override {}
  // Returns false so that the window still handles its own resize.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }

 private:
  QPointer<AppDialog> dialog_;
  QColor color_;
  bool dismissible_;
};

// Escape and the close button dismiss only a dismissible dialog.
class GuardedDialog : public AppDialog {
 public:
  GuardedDialog(QWidget* parent, bool dismissible) : AppDialog(parent), dismissible_(dismissible) {}
  // Escape, the close button and a barrier tap all arrive at this virtual, so one check covers
  // them. closeWith() goes to done() directly and is not held back, which is how an undismissible
  // dialog still gets its answer.
  void reject() override {
    if (dismissible_) AppDialog::reject();
  }

 private:
  bool dismissible_;
};

}  // namespace

AppDialog::AppDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("app_dialog"));
  if (parent) parent->installEventFilter(this);
}

// Works in global coordinates because the dialog is a window of its own. For an 800x600 window at
// (100, 100), the centred room is 752x552 at (124, 124); a frameless 400x300 dialog lands at (300,
// 250). As a sheet it lands at y 400, ending on the window's bottom edge at 700.
void AppDialog::fitIntoWindow() {
  const QWidget* window = parentWidget();
  if (!window || !isVisible()) return;
  const QRect whole(window->mapToGlobal(QPoint(0, 0)), window->size());
  // A sheet keeps the inset at the top only; it stands on the window's bottom edge.
  const QRect room = placement_ == Placement::bottom ? whole.adjusted(0, kWindowInset, 0, 0)
                                                     : whole.adjusted(kWindowInset, kWindowInset, -kWindowInset, -kWindowInset);
  QSize wanted = sizeHint();
  if (QLayout* content = layout()) {
    // Pending layout changes must be taken in before measuring, or the hint would describe the old
    // content. Wrapped text needs a height that depends on the width, hence the second measurement
    // below.
    content->activate();
    wanted = content->totalSizeHint();
    if (content->hasHeightForWidth()) wanted.setHeight(content->totalHeightForWidth(wanted.width()));
  }
  // The window manager's frame, where there is one, stands inside the room as well.
  const QSize frame = frameGeometry().size() - size();
  // The minimum size is applied last and wins over the room, so a dialog may exceed the inset when
  // the window is very small.
  const QSize fitted = wanted.boundedTo(room.size() - frame).expandedTo(minimumSize());
  if (fitted != size()) resize(fitted);
  const QSize outer = fitted + frame;
  // QRect::bottom() is the last row inside the rectangle, so one is added to reach the edge
  // itself.
  const int top = placement_ == Placement::bottom ? room.bottom() + 1 - outer.height()
                                                  : room.y() + (room.height() - outer.height()) / 2;
  move(room.x() + (room.width() - outer.width()) / 2, top);
}

bool AppDialog::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  // Qt sends LayoutRequest when the content's size needs change, so a dialog that grows while open
  // is sized and placed again.
  if (event->type() == QEvent::LayoutRequest) fitIntoWindow();
  return handled;
}

bool AppDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) fitIntoWindow();
  return QDialog::eventFilter(watched, event);
}

void AppDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Comes after the base class, which does its own default positioning on show; the other order
  // would let that override this placement.
  fitIntoWindow();
}

void AppDialog::closeWith(QVariant value) {
  // Stored before done(), because done() emits finished and the handler there reads the value at
  // once.
  value_ = std::move(value);
  done(QDialog::Accepted);
}

QCoro::Task<std::optional<QVariant>> showAppDialogValue(QWidget* context, AppDialogBuilder builder,
                                                        AppDialogOptions options) {
  if (!context) co_return std::nullopt;
  QWidget* window = context->window();
  auto* dialog = new GuardedDialog(window, options.barrierDismissible);
  // Qt does not pass these properties down to a child that is a window, so they are copied by
  // hand, and before the builder runs so that the content inherits them.
  dialog->setLocale(context->locale());
  dialog->setPalette(window->palette());
  dialog->setFont(window->font());
  dialog->setLayoutDirection(context->layoutDirection());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  // A builder may return null; the dialog then shows without content.
  if (QWidget* content = builder(*dialog)) layout->addWidget(content);
  const QColor barrierColor = toQColor(options.barrierColor.value_or(colorWithOpacity(kBlack, 0.54)));
  QPointer<DialogBarrier> barrier = new DialogBarrier(window, dialog, barrierColor, options.barrierDismissible);

  Completer<std::optional<QVariant>> answer;
  // The answer resumes the caller on a later turn: a caller that closes the window would otherwise
  // delete the dialog inside its own signal.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer]() mutable {
    // closedWith() is empty after reject(), so the same line serves answers and dismissals.
    if (!answer.isCompleted()) answer.completeLater(dialog->closedWith());
    dialog->deleteLater();
  });
  // The window (and the dialog with it) may go away before an answer.
  QObject::connect(dialog, &QObject::destroyed, [answer, barrier]() mutable {
    // At this point the dialog is already torn down to its QObject part, so the handler uses only
    // its own captures. The barrier may have gone first with the window, in which case the
    // QPointer is null.
    if (barrier) barrier->deleteLater();
    if (!answer.isCompleted()) answer.completeLater(std::nullopt);
  });
  // The dialog is shown without modality or a nested event loop; the barrier is what keeps input
  // from the window.
  barrier->show();
  barrier->raise();
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  SharedTask<std::optional<QVariant>> result = answer.future();
  co_return co_await result;
}

// Builds the content only; the dialog's lifetime stays with the caller. Both buttons close through
// closeWith, so cancel yields an explicit false, distinct from the empty answer of a dismissal.
QWidget* buildConfirmDialog(AppDialog& dialog, const QString& title, const QString& message, Glyph icon,
                            const QString& confirmLabel, const QString& cancelLabel, bool destructive) {
  const AppPalette palette = AppPalette::of();
  auto* content = new QWidget(&dialog);
  content->setObjectName(QStringLiteral("confirm_dialog"));
  content->setMinimumWidth(360);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(12);
  auto* mark = new QLabel(content);
  mark->setPixmap(tintedGlyph(icon, toQColor(destructive ? palette.danger : palette.accent), 48, 24, 0.12,
                              content->devicePixelRatioF()));
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* heading = new QLabel(title, content);
  heading->setObjectName(QStringLiteral("confirm_dialog_title"));
  QFont font = heading->font();
  font.setPixelSize(18);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  heading->setTextFormat(Qt::PlainText);  // titles and messages may name nodes or carry server text
  heading->setAlignment(Qt::AlignHCenter);
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* text = new QLabel(message, content);
  text->setObjectName(QStringLiteral("confirm_dialog_message"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  // The answers look apart: cancel secondary, confirm primary (in the danger colours when destructive).
  auto* cancel = new AppDialogButton(cancelLabel, nullptr, false, false, content);
  cancel->setObjectName(QStringLiteral("confirm_dialog_cancel"));
  auto* confirm = new AppDialogButton(confirmLabel, nullptr, true, destructive, content);
  confirm->setObjectName(QStringLiteral("confirm_dialog_confirm"));
  confirm->setProperty("destructive", destructive);
  for (QPushButton* b : {static_cast<QPushButton*>(cancel), static_cast<QPushButton*>(confirm)}) {
    b->setMinimumWidth(48);
    // Equal stretch factors share the row evenly between the two answers.
    buttons->addWidget(b, 1);
  }
  QObject::connect(cancel, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(false); });
  QObject::connect(confirm, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(true); });
  // Return triggers confirm unless focus has made another button the default.
  confirm->setDefault(true);
  column->addLayout(buttons);
  return content;
}

QCoro::Task<std::optional<bool>> showConfirmDialog(QWidget* context, QString title, QString message, Glyph icon,
                                                   QString confirmLabel, QString cancelLabel, bool destructive) {
  // Captures by value, so the builder owns its strings and does not depend on this coroutine's
  // parameters staying alive.
  AppDialogBuilder builder = [=](AppDialog& dialog) {
    return buildConfirmDialog(dialog, title, message, icon, confirmLabel, cancelLabel, destructive);
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context, std::move(builder));
  co_return co_await shown;
}

}  // namespace kq
