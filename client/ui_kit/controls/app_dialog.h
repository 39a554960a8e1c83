#pragma once
// The app's dialogs, awaited from coroutines. A dialog is its own window above the caller's
// window, which a barrier covers meanwhile: a tap on the barrier dismisses the dialog unless told
// otherwise. The dialog carries the caller's locale, palette and style, keeps tab focus inside, and
// stands inside the caller's window, centred on it: a content taller than the window scrolls.
//
//   auto ok = co_await showConfirmDialog(this, title, text, Glyph::warningMark, yes, no, true);
//   if (ok.value_or(false)) ...
#include <functional>
#include <optional>

#include <QtCore/QVariant>
#include <QtWidgets/QDialog>

#include <qcoro/qcorotask.h>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/theme/colors.h"

namespace kq {

struct AppDialogOptions {
  bool barrierDismissible = true;
  std::optional<Color> barrierColor;  // black at 54 % when absent
};

class AppDialog : public QDialog {
 public:
  // How far a dialog keeps from the edges of the window it stands over.
  static constexpr int kWindowInset = 24;

  explicit AppDialog(QWidget* parent);
  // Closes the dialog with a value. reject(), Escape, the window's close button and a barrier tap
  // close it without one.
  void closeWith(QVariant value);
  const std::optional<QVariant>& closedWith() const { return value_; }
  // Where the dialog stands over its window: centred within the inset, or along its bottom edge
  // (a sheet).
  enum class Placement { centred, bottom };
  void setPlacement(Placement placement) { placement_ = placement; }
  // Gives the dialog the size its content asks for, at most the room inside the window it stands
  // over, and places it there. Runs when the dialog shows, when its content's layout changes and
  // when the window moves or resizes.
  void fitIntoWindow();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::optional<QVariant> value_;
  Placement placement_ = Placement::centred;
};

// Builds the dialog's content; the content calls dialog.closeWith(...) to answer.
using AppDialogBuilder = std::function<QWidget*(AppDialog& dialog)>;

// The value the dialog closed with, or none when it was dismissed (or its window went away).
QCoro::Task<std::optional<QVariant>> showAppDialogValue(QWidget* context, AppDialogBuilder builder,
                                                        AppDialogOptions options = {});

template <typename T>
QCoro::Task<std::optional<T>> showAppDialog(QWidget* context, AppDialogBuilder builder, AppDialogOptions options = {}) {
  QCoro::Task<std::optional<QVariant>> shown = showAppDialogValue(context, std::move(builder), options);
  const std::optional<QVariant> value = co_await shown;
  if (!value || !value->template canConvert<T>()) co_return std::nullopt;
  co_return value->template value<T>();
}

// True when confirmed, false when cancelled, none when dismissed by the barrier or Escape.
QCoro::Task<std::optional<bool>> showConfirmDialog(QWidget* context, QString title, QString message, Glyph icon,
                                                   QString confirmLabel, QString cancelLabel, bool destructive = false);

// The confirmation dialog's content: the icon in a tinted circle (danger when destructive, else
// accent), title, message, and the cancel (false) and confirm (true) buttons.
QWidget* buildConfirmDialog(AppDialog& dialog, const QString& title, const QString& message, Glyph icon,
                            const QString& confirmLabel, const QString& cancelLabel, bool destructive);

}  // namespace kq
