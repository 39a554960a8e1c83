#include "client/foundation/ui/app_toast.h"

#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

struct Current {
  QPointer<AppToast> toast;
  QString key;
};

Current& current() {
  static Current c;
  return c;
}

QString keyOf(NoticeType type, const QString& text) { return QString::number(static_cast<int>(type)) + u'|' + text; }

const char* severityName(NoticeType type) {
  switch (type) {
    case NoticeType::success: return "success";
    case NoticeType::error: return "error";
    case NoticeType::warning: return "warning";
    case NoticeType::info: break;
  }
  return "info";
}

bool isRouteChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-';
}

}  // namespace

AppToast::AppToast(QWidget* host, const QString& text, NoticeType type, Clock& clock) : QFrame(host), type_(type) {
  setObjectName(QStringLiteral("app_feedback_toast"));
  // The style sheet colours the badge by severity; no colour is chosen here.
  setProperty("severity", QString::fromLatin1(severityName(type)));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* row = new QHBoxLayout(this);
  label_ = new QLabel(text, this);
  label_->setObjectName(QStringLiteral("app_feedback_toast_text"));
  label_->setWordWrap(true);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label_, 1);
  if (auto copyText = extractTraceId(text.toStdString())) {
    const bool chinese = isChineseUi(host);
    copy_ = new QPushButton(QString::fromStdString(std::string(copyDiagnosticCodeLabel(chinese))), this);
    copy_->setObjectName(QStringLiteral("app_feedback_toast_copy"));
    const QString copied = QString::fromStdString(*copyText);
    connect(copy_, &QPushButton::clicked, this, [copied] {
      if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(copied);
    });
    row->addWidget(copy_);
  }
  adjustSize();
  if (host) move(std::max(0, (host->width() - width()) / 2), std::max(0, host->height() - height() - 24));
  QPointer<AppToast> self(this);
  timer_ = clock.singleShot(duration(type), [self] {
    if (self) self->dismiss();
  });
}

QString AppToast::text() const { return label_->text(); }

std::chrono::milliseconds AppToast::duration(NoticeType type) {
  return type == NoticeType::error || type == NoticeType::warning ? std::chrono::milliseconds(6000)
                                                                  : std::chrono::milliseconds(4000);
}

void AppToast::dismiss() {
  if (current().toast == this) current() = {};
  timer_.cancel();
  hide();
  deleteLater();
}

AppToast* currentAppToast() { return current().toast.data(); }

void showAppToast(QWidget* context, const std::string& text, NoticeType type, Clock& clock) {
  if (!context) return;
  QWidget* host = context->window();
  const QString qtext = QString::fromStdString(text);
  const QString key = keyOf(type, qtext);
  Current& c = current();
  if (c.toast && c.toast->isVisible() && c.key == key) return;  // the same notice is not stacked
  if (c.toast) c.toast->dismiss();
  auto* toast = new AppToast(host, qtext, type, clock);
  toast->show();
  toast->raise();
  c = {toast, key};
}

void showErrorWithDiagnosticCode(QWidget* context, const std::string& message, Clock& clock) {
  if (!context) return;
  const bool chinese = isChineseUi(context);
  const std::string text = appendDiagnosticCode(message, snackbarDiagSource(context), chinese ? "诊断码" : "Diagnostic code");
  showAppToast(context, text, NoticeType::error, clock);
}

bool isChineseUi(const QWidget* context) { return context && isChineseUi(context->locale()); }

std::string_view pickZhOrEn(const QWidget* context, std::string_view zh, std::string_view en) {
  return isChineseUi(context) ? zh : en;
}

std::string snackbarDiagSource(const QWidget* context) {
  std::string source = "ui-snackbar";
  if (!context || !context->window()) return source;
  const std::string route = context->window()->property("kqRoute").toString().toStdString();
  if (route.empty() || route == "/" || route.size() > 64) return source;
  for (char ch : route)
    if (!isRouteChar(ch)) return source;
  return source + route;
}

}  // namespace kq
