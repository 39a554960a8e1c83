/*
 * Keeps one process-wide set of notice hooks and works out notice colours, from the installed hook
 * when there is one and otherwise from a palette.
 */
#include "client/foundation/ui/notice_views.h"

#include <QtGui/QPalette>
#include <QtWidgets/QWidget>

namespace kq {
namespace {

NoticeViews& installed() {
  static NoticeViews views;
  return views;
}

}  // namespace

NoticeColors NoticeColors::fromPalette(const QPalette& palette) {
  const QColor text = palette.color(QPalette::WindowText);
  const QColor muted = palette.color(QPalette::PlaceholderText);
  const QColor accent = palette.color(QPalette::Highlight);
  // A palette has no severity colours, so success and accent share the highlight, and danger and
  // warning use the text colour.
  return {accent, text, text, accent, text, muted, muted};
}

SeverityBadge severityBadgeFor(NoticeType type, const NoticeColors& colors) {
  switch (type) {
    case NoticeType::success: return {Glyph::successMark, colors.success};
    case NoticeType::error: return {Glyph::errorMark, colors.danger};
    case NoticeType::warning: return {Glyph::warningMark, colors.warning};
    case NoticeType::info: break;
  }
  return {Glyph::infoMark, colors.accent};
}

// Replaces the whole set, so a hook left empty here is gone.
void NoticeViews::install(NoticeViews views) { installed() = std::move(views); }

const NoticeViews& NoticeViews::current() { return installed(); }

NoticeColors NoticeViews::colorsFor(const QWidget* context) {
  if (installed().colors) return installed().colors(context);
  return NoticeColors::fromPalette(context ? context->palette() : QPalette());
}

}  // namespace kq
