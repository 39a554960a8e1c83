#pragma once
// The frame, buttons and bodies the app's dialogs are drawn with: the surface every dialog stands
// on, its two kinds of button, the progress body whoever opened it closes, and the shell of a
// dialog whose content may be taller than the screen.
#include <functional>

#include <QtWidgets/QFrame>
#include <QtWidgets/QPushButton>

namespace kq {

class AppDialog;

// The dialog's surface ("app_dialog_surface"): surface colour, thin border, rounded corners.
class AppDialogFrame : public QFrame {
 public:
  explicit AppDialogFrame(QWidget* child, QWidget* parent = nullptr);
};

// Primary: filled with the brand colour (the danger colour when destructive), white bold label.
// Secondary: muted surface, border, label in the secondary text colour. Its label is its
// accessible name.
class AppDialogButton : public QPushButton {
 public:
  AppDialogButton(const QString& label, std::function<void()> onTap, bool primary, bool destructive = false,
                  QWidget* parent = nullptr);
  bool primary() const { return primary_; }
  bool destructive() const { return destructive_; }

 private:
  bool primary_;
  bool destructive_;
};

// A spinner in a brand-tinted circle above the bold title; no button.
QWidget* buildProgressDialogContent(AppDialog& dialog, const QString& title);

// At most 520 wide and 84 % of the screen high: a section card of the given radius around a
// vertically scrolling view of the content.
QWidget* buildScrollableDialogShell(AppDialog& dialog, QWidget* content, int cornerRadius = 20);

}  // namespace kq
