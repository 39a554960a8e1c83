/*
 * Keeps one content widget matched to the width of the top-level window. The constructor, the
 * frame's show events and the window's resize events lead to follow(), which picks the compact or
 * wide form. build() runs when that form changes and swaps in a new widget from the callback.
 */
#include "client/support/ui/tools_page_frame.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {

ToolsPageFrame::ToolsPageFrame(Content content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
  setObjectName(QStringLiteral("tools_page_frame"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  layout_ = new QVBoxLayout(this);
  // A desktop window has no system insets to keep clear of.
  layout_->setContentsMargins(0, 0, 0, 0);
  follow();
}

void ToolsPageFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
}

void ToolsPageFrame::follow() {
  QWidget* top = window();
  if (top != window_) {
    if (window_) window_->removeEventFilter(this);
    window_ = top;
    if (top != this) top->installEventFilter(this);
  }
  const bool compact = top->width() < kCompactBelow;
  // compact_ starts out false, so without built_ a first pass in a wide window would return here
  // with no content.
  if (built_ && compact == compact_) return;
  compact_ = compact;
  build();
}

bool ToolsPageFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) follow();
  return QWidget::eventFilter(watched, event);
}

void ToolsPageFrame::build() {
  built_ = true;
  if (shown_) {
    // The old widget leaves the layout at once but is deleted from the event loop, so both can
    // exist for a moment.
    layout_->removeWidget(shown_);
    shown_->deleteLater();
  }
  shown_ = content_ ? content_(compact_, AppLocalizations::of(locale()), this) : nullptr;
  if (shown_) layout_->addWidget(shown_, 1);
}

}  // namespace kq
