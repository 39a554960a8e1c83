/*
 * Keeps one transient notice at a time. showAppToast finds the host, drops an exact repeat,
 * retires the notice that is up and builds the next through the installed factory or, without one,
 * as a NoticeSnackBar; the result is recorded in current(). showNoticeSnackBar goes straight to
 * the snack bar and leaves current() alone, but both routes share the slot in currentSnackBar(). A
 * snack bar's timer ends in the onClose it was given, which posts the widget's deletion, so
 * callers see state change at once while the widgets themselves go when the event loop runs.
 */
#include "client/foundation/ui/app_toast.h"

#include <functional>
#include <memory>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/notice_views.h"
#include "client/foundation/ui/ui_language.h"

namespace kq {
namespace {

// The notice up now. Since view is a QPointer, a notice destroyed along with its host reads as
// none, and the leftover key then blocks nothing.
struct CurrentToast {
  QPointer<QWidget> view;
  QString key;
};

CurrentToast& current() {
  static CurrentToast c;
  return c;
}

// The floating snack bar: badge, a gap of 12, the text and, when the text names a support
// reference, the copy action.
class NoticeSnackBar : public QFrame {
 public:
  // onClose is run by the timer alone; a bar that is replaced or destroyed earlier does not call
  // it on its way out.
  NoticeSnackBar(QWidget* host, const QString& text, NoticeType type, std::function<void()> onClose, Clock& clock)
      : QFrame(host), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("app_notice_snackbar"));
    setProperty("severity", QString::fromLatin1(noticeTypeName(type).data()));
    setFrameShape(QFrame::StyledPanel);
    // A child widget paints no background of its own by default, so the page would show through
    // the bar.
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    const SeverityBadge badge = severityBadgeFor(type, NoticeViews::colorsFor(host));
    auto* icon = new QLabel(this);
    icon->setPixmap(glyphPixmap(badge.glyph, badge.color, 20, devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("app_notice_snackbar_text"));
    label->setTextFormat(Qt::PlainText);  // messages may carry a server's markup; show it as written
    label->setWordWrap(true);
    row->addWidget(label, 1);
    // The copy button exists only when an identifier is found in the text, and it copies that
    // identifier rather than the whole message.
    if (auto copyText = extractTraceId(text.toStdString())) {
      const QString action = QString::fromUtf8(copyDiagnosticCodeLabel(isChineseUi(host)).data());
      auto* copy = new QPushButton(action, this);
      copy->setObjectName(QStringLiteral("app_notice_snackbar_copy"));
      copy->setFlat(true);
      connect(copy, &QPushButton::clicked, this, [code = *copyText] { copyDiagnosticCode(code); });
      row->addWidget(copy);
    }
    // The bar sits in no layout of the host, so it has to watch the host's resizes to stay at the
    // bottom centre.
    host->installEventFilter(this);
    place();
    // The timer can outlast the bar, so the callback holds a QPointer and does nothing once the
    // bar is gone.
    QPointer<NoticeSnackBar> self(this);
    timer_ = clock.singleShot(noticeDisplayTime(type), [self] {
      if (self) self->onClose_();
    });
    show();
    raise();
  }

 protected:
  // Returns false so that the host still handles its own resize.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return false;
  }

 private:
  // Bottom centre, 16 from the edges, never wider than 560.
  void place() {
    // A host 480 wide gives min(560, 448) = 448 at x = 16; one 1000 wide gives 560 at x = 220.
    // Hosts under 32 wide are clamped to a width of 0.
    const QWidget* host = parentWidget();
    const int width = qMax(0, qMin(560, host->width() - 32));
    // The wrapped text makes the height depend on the width; sizeHint() steps in when the layout
    // reports no such height.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((host->width() - width) / 2, qMax(0, host->height() - height - 16), width, height);
  }

  std::function<void()> onClose_;
  TimerHandle timer_;
};

// The overlay (so a notice raised in a dialog outlives the dialog), else the context's window.
QWidget* toastHost(QWidget* context) {
  QWidget* overlay = appOverlay(context);
  return overlay ? overlay : context->window();
}

// The slot for snack bars, whichever function raised them; current() tracks only what showAppToast
// put up.
QPointer<NoticeSnackBar>& currentSnackBar() {
  static QPointer<NoticeSnackBar> shown;
  return shown;
}

// The snack bar in place of the one shown; onClose runs when its time is up.
NoticeSnackBar* placeSnackBar(QWidget* context, const QString& text, NoticeType type, std::function<void()> onClose,
                              Clock& clock) {
  QPointer<NoticeSnackBar>& shown = currentSnackBar();
  if (shown) {
    // Hidden at once so that two bars are not seen together, but deleted later, because this call
    // may come from a handler of the old bar's own button.
    shown->hide();
    shown->deleteLater();
  }
  shown = new NoticeSnackBar(toastHost(context), text, type, std::move(onClose), clock);
  return shown;
}

}  // namespace

QWidget* appOverlay(const QWidget* context) {
  if (!context) return nullptr;
  // Climbs from window to owning window: a button in a dialog searches the dialog first, then the
  // window of the dialog's parent.
  for (const QWidget* w = context->window(); w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
    if (auto* overlay = w->findChild<QWidget*>(QStringLiteral("kq_overlay"))) return overlay;
  return nullptr;
}

QWidget* showNoticeSnackBar(QWidget* context, const std::string& message, NoticeType type, Clock& clock) {
  if (!context) return nullptr;
  // The callback has to exist before the bar does, so both share a pointer that is filled in after
  // construction.
  auto bar = std::make_shared<QPointer<QWidget>>();
  *bar = placeSnackBar(context, QString::fromStdString(message), type, [bar] {
    if (*bar) (*bar)->deleteLater();
  }, clock);
  return *bar;
}

void showAppToast(QWidget* context, const std::string& text, NoticeType type, Clock& clock) {
  if (!context) return;
  const QString message = QString::fromStdString(text);
  // Type value 2 with "Saved" gives "2|Saved". The number holds no bar character, so text
  // containing one cannot be mistaken for another type.
  const QString key = QString::number(static_cast<int>(type)) + u'|' + message;
  CurrentToast& c = current();
  if (c.view && c.key == key) return;  // the same notice is not stacked while it is up
  QWidget* host = toastHost(context);
  if (c.view) {  // deferred: the old notice may be the one whose button led here
    c.view->hide();
    c.view->deleteLater();
  }
  c = {};
  auto view = std::make_shared<QPointer<QWidget>>();
  auto onClose = [view] {
    // A late close from a replaced notice must not clear the record of its successor, so the
    // record is reset only if it still names this view.
    if (current().view == *view) current() = {};
    if (*view) (*view)->deleteLater();
  };
  const NoticeViews::ToastFactory& factory = NoticeViews::current().toast;
  if (factory)
    *view = factory(host, message, type, onClose, clock);
  else
    *view = placeSnackBar(context, message, type, onClose, clock);
  // If the factory returned null, view stays null and the same notice may be tried again.
  c = {*view, key};
}

void showErrorWithDiagnosticCode(QWidget* context, const std::string& message, Clock& clock) {
  if (!context) return;
  const bool chinese = isChineseUi(context);
  // The line is added before showAppToast, so it is part of the key compared there and is what the
  // copy button is built from.
  const std::string text =
      appendDiagnosticCode(message, snackbarDiagSource(context), chinese ? "诊断码" : "Diagnostic code");
  showAppToast(context, text, NoticeType::error, clock);
}

QWidget* currentAppToast() { return current().view.data(); }

void copyDiagnosticCode(const std::string& code) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(code));
}

}  // namespace kq
