#pragma once
// What the shell lends the foundation's notices, since the foundation cannot depend on it: the
// in-app toast view and the colours of the current theme. Until they are installed a notice is a
// plain snack bar coloured from the widget's own palette, so the notices work on their own.
#include <functional>

#include <QtGui/QColor>
#include <QtCore/QString>

#include "client/foundation/async/clock.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/notice_type.h"

class QPalette;
class QWidget;

namespace kq {

struct NoticeColors {
  QColor success, danger, warning, accent, textPrimary, textSecondary, textMuted;

  static NoticeColors fromPalette(const QPalette& palette);
};

// The look of a notice type: its own mark and colour.
struct SeverityBadge {
  Glyph glyph = Glyph::infoMark;
  QColor color;
};
SeverityBadge severityBadgeFor(NoticeType type, const NoticeColors& colors);

struct NoticeViews {
  // Builds the toast as a shown child of `host`; the toast calls onClose when it has finished, and
  // onClose deletes it.
  using ToastFactory = std::function<QWidget*(QWidget* host, const QString& text, NoticeType type,
                                              std::function<void()> onClose, Clock& clock)>;
  ToastFactory toast;
  std::function<NoticeColors(const QWidget* context)> colors;

  static void install(NoticeViews views);
  static const NoticeViews& current();
  // The installed colours for the context, else those of its palette.
  static NoticeColors colorsFor(const QWidget* context);
};

}  // namespace kq
