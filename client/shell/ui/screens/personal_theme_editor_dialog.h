#pragma once
// The personal theme editor as a dialog: the preview of the active slot, the five slot rows with
// their swatch, text field and reset button, the RGB sliders and the three actions. Every edit goes
// to the editor's state and the view is redrawn from it. Its column takes its height from the
// window the dialog stands over; Escape cancels as the Cancel button does.
#include <array>
#include <functional>
#include <optional>

#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/settings/personal_theme_color_editor.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace kq {

class SettingsService;

class PersonalThemeEditorDialog : public QFrame {
 public:
  PersonalThemeEditorDialog(PersonalThemeEditorInputs inputs, PersonalThemeColorEditor::OnResult onResult,
                            QWidget* parent = nullptr);

  const PersonalThemeColorEditor& editor() const { return editor_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct SlotRow {
    QFrame* panel = nullptr;
    QPushButton* swatch = nullptr;
    QLabel* state = nullptr;
    QLineEdit* input = nullptr;
    QLabel* error = nullptr;
    QToolButton* reset = nullptr;
  };

  QWidget* slotRow(PersonalThemeColorSlot slot);
  QWidget* slider(RgbChannel channel, const char* letter);
  void refresh();

  PersonalThemeColorEditor editor_;
  QFrame* preview_ = nullptr;
  QLabel* sliderTarget_ = nullptr;
  std::array<SlotRow, 5> rows_{};
  std::array<QSlider*, 3> sliders_{};
  std::array<QLabel*, 3> sliderValues_{};
  QPushButton* resetAll_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
  bool refreshing_ = false;
};

// The editor's inputs from the theme in force and the stored colours.
PersonalThemeEditorInputs personalThemeEditorInputs(bool chinese, const PersonalThemeColors& stored);

// Shows the editor over `context` and stores its result (not a cancel) in `settings`.
QCoro::Task<void> openPersonalThemeEditor(QWidget* context, SettingsService& settings);

}  // namespace kq
