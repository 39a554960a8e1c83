/*
 * Builds a row with the diagnostic line for a trace id and a button that copies it. The
 * constructor settles both strings once, the visible line and the text to copy, and copy() then
 * only uses the stored one and switches the button to its copied state.
 */
#include "client/foundation/ui/diagnostic_code_line.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/notice_views.h"

namespace kq {
namespace {

// Looks the error up and registers a placeholder when there is none, so building a line can add to
// the registry. Registering it lets a later lookup of the same trace id find the request id shown
// here.
std::string lineTextFor(const std::string& traceId, bool chinese) {
  std::optional<UserVisibleError> error = registeredError(traceId);
  if (!error) {
    UserVisibleError placeholder;
    placeholder.traceId = traceId;
    placeholder.code = "KQ-C000";
    placeholder.rid = composeRequestId(newOperationId());
    placeholder.ridOrigin = RidOrigin::local;
    registerUserVisibleError(placeholder);
    error = placeholder;
  }
  return trimmed(error->diagnosticLine(chinese));
}

}  // namespace

DiagnosticCodeLine::DiagnosticCodeLine(const std::string& traceId, bool chinese, Qt::Alignment alignment,
                                       QWidget* parent)
    : QWidget(parent), chinese_(chinese) {
  const std::string text = lineTextFor(traceId, chinese);
  // The clipboard gets the mapped form of the line when there is one, otherwise exactly what is
  // shown.
  copyText_ = mappedErrorText(text).value_or(text);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  line_ = new QLabel(QString::fromStdString(text), this);
  line_->setObjectName(QStringLiteral("diagnostic_code_line"));
  line_->setTextFormat(Qt::PlainText);
  line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line_->setWordWrap(true);
  // The caller chooses the horizontal side; vertically the text stays level with the button.
  line_->setAlignment(alignment | Qt::AlignVCenter);
  row->addWidget(line_, 1);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("diagnostic_code_copy"));
  button_->setFlat(true);
  const QColor color = NoticeViews::colorsFor(parent).textSecondary;
  button_->setIcon(glyphIcon(Glyph::copy, color, 16));
  button_->setText(QString::fromUtf8(chinese ? "复制诊断码" : "Copy diagnostic code"));
  connect(button_, &QPushButton::clicked, this, &DiagnosticCodeLine::copy);
  row->addWidget(button_);
}

QString DiagnosticCodeLine::lineText() const { return line_->text(); }

void DiagnosticCodeLine::copy() {
  copyDiagnosticCode(copyText_);
  copied_ = true;  // kept for the line's lifetime
  // Colours are looked up again at the click, so the check mark follows the colours in force then.
  // The button stays enabled, and another click copies the same text again.
  button_->setIcon(glyphIcon(Glyph::check, NoticeViews::colorsFor(this).success, 16));
  button_->setText(QString::fromUtf8(chinese_ ? "已复制" : "Copied"));
}

}  // namespace kq
