#pragma once
// What the settings dialogs are made of: the surface in its dialog, its body that scrolls when the
// window is short, the title and texts, a switch row, a labelled text field with its error line,
// and buttons, the closing row below the body and always in view. Each part is keyed by its
// objectName (tests and the accessibility tree find it by that) and drawn through the theme's
// roles, never colours of its own.
#include <optional>
#include <string>

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include "client/ui_kit/controls/app_dialog.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kq {

// Shows the dialog over `context`: true when it closed with true; false when it closed otherwise
// or was dismissed.
QCoro::Task<bool> showSettingsDialog(QWidget* context, AppDialogBuilder builder);

// Keys the surface, gives it the dialog's language and direction and a width of at most 480 inside
// the window the dialog stands over; the returned column, in the body (key + "_scroll" scrolls it),
// holds the content.
QVBoxLayout* settingsDialogColumn(QFrame* surface, AppDialog& dialog, const char* key);

// "Save failed. Please retry." in the context's language: a store refused a setting.
std::string saveFailedText(const QWidget* context);

// Gives the surface the height its wrapped texts need at its width, and its dialog that size within
// the window it stands over; run after building and after parts were shown or hidden.
void fitDialogHeight(QFrame* surface);

// A plain, wrapped text in one of the theme's text roles (the dialog content role unless told).
QLabel* dialogText(QWidget* parent, const QString& text, const char* key, const char* role = nullptr);

// A hint in italics; right-to-left scripts have no italic form and keep the upright one.
QLabel* dialogNote(QWidget* parent, const QString& text, const char* key);

// A title and, under it, a hint on the leading side and a switch on the trailing side.
QCheckBox* dialogSwitchRow(QWidget* parent, QVBoxLayout* column, const QString& title, const QString& hint,
                           const char* key);

// A filled button, or an outlined one.
QPushButton* dialogButton(QWidget* parent, const QString& text, const char* key, bool filled);

struct DialogActions {
  QPushButton* cancel = nullptr;   // outlined, leading
  QPushButton* confirm = nullptr;  // filled, trailing
};
// The dialog's closing row under the surface's body: two buttons of equal width.
DialogActions dialogActions(QFrame* surface, const QString& cancel, const char* cancelKey, const QString& confirm,
                            const char* confirmKey);

struct DialogField {
  QLineEdit* input = nullptr;
  QLabel* error = nullptr;  // key + "_error"; hidden while there is none
};
// A label over a one-line input over its error line.
DialogField dialogField(QWidget* parent, QVBoxLayout* column, const QString& label, const char* key,
                        int maxLength = 32767);
// The error line shows `error`, and the input is marked refused, or both are cleared.
void showFieldError(const DialogField& field, const std::optional<QString>& error);

}  // namespace kq
