/*
 * Shows the editor for the personal theme colours and saves what the user applies. The dialog is a
 * view over editor_, which holds the colours, the active slot and the finished flag: handlers pass
 * input to editor_, and refresh() copies its state back into the widgets. The refreshing_ flag
 * keeps those writes from being taken for user input. openPersonalThemeEditor() gathers the
 * inputs, shows the dialog, waits for it to close and then stores the result. A failed save is
 * reported over the widget that opened the editor, if it still exists.
 */
#include "client/shell/ui/screens/personal_theme_editor_dialog.h"

#include <memory>

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSlider>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/settings_service.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString pick(bool chinese, const char* en, const char* zh) { return QString::fromUtf8(chinese ? zh : en); }
// Slots index rows_ and requiredTextColors through this, so the enumerator values must stay inside
// those arrays.
std::size_t at(PersonalThemeColorSlot slot) { return static_cast<std::size_t>(slot); }

// Light and dark slots share their wording; in the list, the section headings above the rows tell
// them apart.
QString slotLabel(PersonalThemeColorSlot slot, bool chinese) {
  switch (slot) {
    case PersonalThemeColorSlot::primary: return pick(chinese, "Accent", "强调色");
    case PersonalThemeColorSlot::lightBackground:
    case PersonalThemeColorSlot::darkBackground: return pick(chinese, "Page background", "页面背景");
    case PersonalThemeColorSlot::lightNavigation:
    case PersonalThemeColorSlot::darkNavigation: return pick(chinese, "Navigation bar", "菜单栏");
  }
  return {};
}

// The key suffix of a slot: its name as the slot table lists it.
QString slotName(PersonalThemeColorSlot slot) {
  // These strings end up in the object names of a row's panel, swatch, input and reset button, so
  // a change here renames all four. With no default case, a compiler that checks switches can
  // point out an unhandled slot.
  switch (slot) {
    case PersonalThemeColorSlot::primary: return QStringLiteral("primary");
    case PersonalThemeColorSlot::lightBackground: return QStringLiteral("lightBackground");
    case PersonalThemeColorSlot::lightNavigation: return QStringLiteral("lightNavigation");
    case PersonalThemeColorSlot::darkBackground: return QStringLiteral("darkBackground");
    case PersonalThemeColorSlot::darkNavigation: return QStringLiteral("darkNavigation");
  }
  return {};
}

// Slot colours are treated as plain RGB, so the top byte is filled to make them opaque: 0x5B59C9
// becomes 0xFF5B59C9.
QString rgbCss(std::uint32_t rgb) { return cssColor(Color(0xFF000000u | rgb)); }

// The key becomes the object name, which the dialog's style sheet uses to pick the label's look.
// Keys are shared by labels of one kind, so they do not identify a single widget.
QLabel* label(const QString& text, const char* key, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(key));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

PersonalThemeEditorDialog::PersonalThemeEditorDialog(PersonalThemeEditorInputs inputs,
                                                     PersonalThemeColorEditor::OnResult onResult, QWidget* parent)
    : QFrame(parent), editor_(std::move(inputs), [this, onResult = std::move(onResult)](const auto& result) {
        // The widgets are brought up to date before the caller is told, since the caller's handler
        // may close the dialog.
        refresh();
        if (onResult) onResult(result);
      }) {
  setObjectName(QStringLiteral("personal_theme_color_editor"));
  // The inputs parameter has already been moved into the editor, so the language is read back from
  // there.
  const bool zh = editor_.inputs().chinese;
  const AppPalette palette = AppPalette::of();
  // The general QLabel rule and the QLabel#name rules weigh the same, one id and one type each, so
  // the later one wins. The general rule must stay ahead of them, or its text colour would
  // override the slider target and note colours. The bracketed selectors read dynamic properties,
  // which are matched when a widget is polished; refresh() therefore polishes again after changing
  // one.
  setStyleSheet(
      QStringLiteral("#personal_theme_color_editor { background: %1; border: 1px solid %2; border-radius: 22px; }\n"
                     "#personal_theme_color_editor QLabel { background: transparent; color: %3; }\n"
                     "QLabel#personal_theme_title { font-size: 20px; font-weight: 700; }\n"
                     "QLabel#personal_theme_section { font-size: 14px; font-weight: 700; }\n"
                     "QLabel#personal_theme_slot_label { font-weight: 600; }\n"
                     "QLabel#personal_theme_slider_target { color: %4; font-weight: 600; }\n"
                     "QLabel#personal_theme_note, QLabel#personal_theme_slot_state[overridden=\"false\"] { color: %5; }\n"
                     "QLabel#personal_theme_slot_state { font-size: 12px; }\n"
                     "QLabel#personal_theme_slot_state[overridden=\"true\"] { color: %6; }\n"
                     "QLabel#personal_theme_slot_error { color: %7; font-size: 12px; }\n"
                     "QScrollArea, #personal_theme_body { background: transparent; border: none; }\n"
                     "QFrame[slotRow=\"true\"] { border-radius: 12px; border: 1px solid %2; background: transparent; }\n"
                     "QFrame[slotRow=\"true\"][active=\"true\"] { border-color: %6; background: %8; }\n"
                     "QLineEdit { background: %9; color: %3; border: 1px solid %2; border-radius: 8px; padding: 6px; }\n"
                     "QPushButton#personal_theme_color_apply { background: %6; color: %10; border: none; "
                     "border-radius: 12px; min-height: 44px; padding: 0 18px; font-weight: 600; }\n"
                     "QPushButton#personal_theme_color_apply:disabled { background: %11; }\n"
                     "QPushButton[plain=\"true\"] { background: transparent; color: %4; border: 1px solid %2; "
                     "border-radius: 12px; min-height: 44px; padding: 0 14px; }\n")
          .arg(cssColor(palette.card), cssColor(palette.border), cssColor(palette.textPrimary),
               cssColor(palette.textSecondary), cssColor(palette.textMuted), cssColor(palette.brand),
               cssColor(palette.danger), cssColor(palette.brand, 0.08), cssColor(palette.raised),
               cssColor(palette.brandTextOn(palette.brand)), cssColor(palette.brand, 0.4)));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 20);
  outer->setSpacing(14);
  outer->addWidget(label(pick(zh, "Personal RGB colors", "个人 RGB 配色"), "personal_theme_title", this));

  // Created without a parent: the scroll area takes ownership in setWidget() below. Rows and
  // sliders also come parentless and are adopted by body when they join its column.
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("personal_theme_body"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  preview_ = new QFrame(body);
  preview_->setObjectName(QStringLiteral("personal_theme_color_preview"));
  preview_->setFixedHeight(52);
  column->addWidget(preview_);
  // The second parameter is the Chinese text, while the language flag is the outer zh.
  const auto section = [&](const char* en, const char* chinese) {
    column->addSpacing(4);
    column->addWidget(label(pick(zh, en, chinese), "personal_theme_section", body));
  };
  // Each slot in kPersonalThemeColorSlots needs its row built here, because refresh() uses the
  // row's pointers without checking them.
  section("Shared", "通用");
  column->addWidget(slotRow(PersonalThemeColorSlot::primary));
  section("Light theme", "浅色主题");
  column->addWidget(slotRow(PersonalThemeColorSlot::lightBackground));
  column->addWidget(slotRow(PersonalThemeColorSlot::lightNavigation));
  section("Dark theme", "深色主题");
  column->addWidget(slotRow(PersonalThemeColorSlot::darkBackground));
  column->addWidget(slotRow(PersonalThemeColorSlot::darkNavigation));
  sliderTarget_ = label({}, "personal_theme_slider_target", body);
  column->addWidget(sliderTarget_);
  // All three sliders must exist before the first refresh(), which writes to each of them.
  column->addWidget(slider(RgbChannel::red, "R"));
  column->addWidget(slider(RgbChannel::green, "G"));
  column->addWidget(slider(RgbChannel::blue, "B"));
  column->addWidget(label(pick(zh,
                               "Saved on this device. Reset a field to follow the airport; reset all clears all five "
                               "local overrides.",
                               "仅保存在此设备。单项重置会重新跟随机场；“全部恢复机场默认”会清除 5 项本机覆盖。"),
                          "personal_theme_note", body));

  auto* scroll = new QScrollArea(this);
  scroll->setWidget(body);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The window the dialog stands over; the editor's own window when it stands alone.
  const QWidget* over = parent ? parent->window() : nullptr;
  // Inside an AppDialog the height that counts is that of the widget the dialog stands over, not
  // the dialog's own, which depends on this content.
  if (auto* dialog = dynamic_cast<AppDialog*>(parent); dialog && dialog->parentWidget()) over = dialog->parentWidget();
  const int roomHeight = over ? over->height() : 800;
  // Low windows give the list a smaller share: a height of 700 allows 406 px, while 720 allows
  // 490. Without a parent the assumed 800 allows 544.
  scroll->setMaximumHeight(qRound(roomHeight * (roomHeight < 720 ? 0.58 : 0.68)));
  // Asks for the full height of the content up to the maximum, so scrolling starts only when the
  // content exceeds that cap or the dialog is squeezed.
  scroll->setMinimumHeight(std::min(body->sizeHint().height(), scroll->maximumHeight()));
  // The column is at most 520 wide; it keeps that width whatever the language, so rows never wrap.
  setFixedWidth(520 + 48);
  outer->addWidget(scroll);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  const auto button = [this](const QString& text, const char* key) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(key));
    return b;
  };
  resetAll_ = button(pick(zh, "Reset all", "全部恢复机场默认"), "personal_theme_color_reset_all");
  cancel_ = button(pick(zh, "Cancel", "取消"), "personal_theme_color_cancel");
  apply_ = button(pick(zh, "Apply", "应用"), "personal_theme_color_apply");
  // Set before the button is first shown, so its first polish already matches the plain rule and
  // no second one is needed.
  resetAll_->setProperty("plain", true);
  cancel_->setProperty("plain", true);
  // Unlike the row handlers, these three do not call refresh() themselves; the callback given to
  // editor_ does so when a result is reported.
  connect(resetAll_, &QPushButton::clicked, this, [this] { editor_.resetAll(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { editor_.cancel(); });
  connect(apply_, &QPushButton::clicked, this, [this] { editor_.apply(); });
  actions->addWidget(resetAll_);
  actions->addStretch(1);
  actions->addWidget(cancel_);
  actions->addWidget(apply_);
  outer->addLayout(actions);
  // Fills the texts, colours and slider positions left empty so far. It must come last, as it
  // touches every widget stored above, including the action buttons.
  refresh();
}

// Routes the Cancel key, usually Escape, through the editor, so it ends like the Cancel button and
// reports a result. The key is not passed on to QFrame, which would ignore it and let it travel to
// the parent. Once the editor has finished, it is swallowed without effect.
void PersonalThemeEditorDialog::keyPressEvent(QKeyEvent* event) {
  if (!event->matches(QKeySequence::Cancel)) {
    QFrame::keyPressEvent(event);
    return;
  }
  if (!editor_.finished()) editor_.cancel();
}

// Builds one row and records its widgets in rows_ for refresh(). Call it once per slot: a second
// call would replace the pointers and leave the earlier row without updates. The returned panel
// has no parent, so the caller must place it in a layout.
QWidget* PersonalThemeEditorDialog::slotRow(PersonalThemeColorSlot slot) {
  const bool zh = editor_.inputs().chinese;
  SlotRow& row = rows_[at(slot)];
  row.panel = new QFrame();
  row.panel->setObjectName(QStringLiteral("personal_theme_color_") + slotName(slot));
  row.panel->setProperty("slotRow", true);
  auto* line = new QHBoxLayout(row.panel);
  line->setContentsMargins(10, 10, 10, 10);
  line->setSpacing(10);
  row.swatch = new QPushButton(row.panel);
  row.swatch->setObjectName(QStringLiteral("personal_theme_color_swatch_") + slotName(slot));
  row.swatch->setFixedSize(44, 44);
  row.swatch->setAccessibleName(slotLabel(slot, zh));
  // Clicking a swatch changes the active slot but leaves the keyboard focus where it was.
  row.swatch->setFocusPolicy(Qt::NoFocus);
  connect(row.swatch, &QPushButton::clicked, this, [this, slot] {
    editor_.select(slot);
    refresh();
  });
  line->addWidget(row.swatch);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(label(slotLabel(slot, zh), "personal_theme_slot_label", row.panel));
  row.state = label({}, "personal_theme_slot_state", row.panel);
  texts->addWidget(row.state);
  line->addLayout(texts, 1);

  auto* field = new QVBoxLayout();
  field->setSpacing(2);
  row.input = new QLineEdit(row.panel);
  row.input->setObjectName(QStringLiteral("personal_theme_color_input_") + slotName(slot));
  row.input->setPlaceholderText(QStringLiteral("#RRGGBB"));
  // Room for "#" and six hex digits.
  row.input->setMaxLength(7);
  row.input->setFixedWidth(110);
  // textEdited is sent for user edits only, not for setText(), so the rewrite in refresh() cannot
  // loop back here and no guard is needed.
  connect(row.input, &QLineEdit::textEdited, this, [this, slot](const QString& text) {
    // Letters are shown capitalised; the editor keeps what was typed and upper-cases on apply.
    editor_.type(slot, text.toStdString());
    refresh();
  });
  // Selecting text makes this slot the sliders' target; tabbing into a filled field does so too,
  // because Qt then selects its text. When refresh() rewrites a field the selection can change as
  // well, hence the guard.
  connect(row.input, &QLineEdit::selectionChanged, this, [this, slot] {
    if (refreshing_) return;
    editor_.select(slot);
    refresh();
  });
  field->addWidget(row.input);
  row.error = label({}, "personal_theme_slot_error", row.panel);
  field->addWidget(row.error);
  line->addLayout(field);

  row.reset = new QToolButton(row.panel);
  row.reset->setObjectName(QStringLiteral("personal_theme_color_reset_") + slotName(slot));
  row.reset->setToolTip(pick(zh, "Use airport default", "恢复机场默认"));
  // Colour and pixel ratio are fixed in the pixmap here; refresh() does not redraw it.
  row.reset->setIcon(QIcon(glyphPixmap(Glyph::refresh, toQColor(AppPalette::of().textSecondary), 20,
                                       devicePixelRatioF())));
  row.reset->setAutoRaise(true);
  row.reset->setFixedSize(48, 48);
  connect(row.reset, &QToolButton::clicked, this, [this, slot] {
    editor_.resetSlot(slot);
    refresh();
  });
  line->addWidget(row.reset);
  return row.panel;
}

// Builds one slider line and stores its parts under the channel's numeric value. refresh() reads
// index 0 as red, 1 as green and 2 as blue, so the enumerators must keep that order.
QWidget* PersonalThemeEditorDialog::slider(RgbChannel channel, const char* letter) {
  const auto i = static_cast<std::size_t>(channel);
  auto* line = new QWidget();
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label(QString::fromLatin1(letter), "personal_theme_slider_letter", line));
  auto* s = new QSlider(Qt::Horizontal, line);
  s->setObjectName(QStringLiteral("personal_theme_color_slider_") + QString::fromLatin1(letter));
  s->setRange(0, 255);
  s->setSingleStep(1);
  // valueChanged is also sent when refresh() calls setValue(). Without the guard, merely switching
  // slots would reach the editor as slides made by the user on the newly active slot.
  connect(s, &QSlider::valueChanged, this, [this, channel](int value) {
    if (refreshing_) return;
    editor_.slide(channel, value);
    refresh();
  });
  layout->addWidget(s, 1);
  sliderValues_[i] = label({}, "personal_theme_slider_value", line);
  // A fixed width keeps the slider's length the same whether the number has one digit or three.
  sliderValues_[i]->setFixedWidth(32);
  layout->addWidget(sliderValues_[i]);
  sliders_[i] = s;
  return line;
}

// Redraws everything from editor_ and changes nothing in it, so it can run after any input.
// refreshing_ stays set until the last line: an early return in between would leave the sliders
// and the selection handler ignoring the user, and a nested call would clear the flag too soon.
void PersonalThemeEditorDialog::refresh() {
  refreshing_ = true;
  const bool zh = editor_.inputs().chinese;
  const bool done = editor_.finished();
  const AppPalette palette = AppPalette::of();
  const std::uint32_t active = editor_.slot(editor_.activeSlot()).value;
  preview_->setStyleSheet(QStringLiteral("#personal_theme_color_preview { background: %1; border: 1px solid %2; "
                                         "border-radius: 12px; }")
                              .arg(rgbCss(active), cssColor(palette.border)));
  sliderTarget_->setText(pick(zh, "RGB sliders edit: ", "RGB 滑块正在编辑：") + slotLabel(editor_.activeSlot(), zh));
  for (auto slot : kPersonalThemeColorSlots) {
    const PersonalThemeSlotState& state = editor_.slot(slot);
    SlotRow& row = rows_[at(slot)];
    const bool isActive = slot == editor_.activeSlot();
    // Polishing again costs time, so it is done only on a change. On the first run the property is
    // unset and reads as false, so just the active row is polished.
    if (row.panel->property("active").toBool() != isActive) {
      row.panel->setProperty("active", isActive);
      row.panel->style()->unpolish(row.panel);
      row.panel->style()->polish(row.panel);
    }
    row.swatch->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 10px; }")
                                  .arg(rgbCss(state.value), cssColor(palette.border)));
    row.state->setText(state.overridden ? pick(zh, "Local override", "本机覆盖") : pick(zh, "Airport default", "跟随机场"));
    // Both values have a rule in the style sheet, so even the first write has to be followed by a
    // polish for the colour to show.
    row.state->setProperty("overridden", state.overridden);
    row.state->style()->unpolish(row.state);
    row.state->style()->polish(row.state);
    // Only the display is capitalised: typing "#ff8800" shows "#FF8800" while the editor keeps the
    // typed form.
    const QString text = q(state.text).toUpper();
    // setText() moves the cursor to the end, so the position is put back. Typing "a" inside
    // "#1234" after the 2 gives "#12a34" with the cursor at 4; it becomes "#12A34" with the cursor
    // still at 4. An unchanged text is left alone, which also preserves the selection and undo
    // history.
    if (row.input->text() != text) {
      const int cursor = row.input->cursorPosition();
      row.input->setText(text);
      row.input->setCursorPosition(cursor);
    }
    row.input->setEnabled(!done);
    const std::string error = editor_.errorText(slot);
    row.error->setText(q(error));
    // A hidden label takes no space in the layout, so a row without an error stays compact.
    row.error->setVisible(!error.empty());
    row.reset->setEnabled(state.overridden && !done);
  }
  // Takes the channels from the highest byte down: 0x5B59C9 gives 91 with a shift of 16, 89 with 8
  // and 201 with 0.
  for (std::size_t i = 0; i < 3; ++i) {
    const int value = static_cast<int>((active >> (16 - 8 * i)) & 0xFFu);
    sliders_[i]->setValue(value);
    sliders_[i]->setEnabled(!done);
    sliderValues_[i]->setText(QString::number(value));
  }
  resetAll_->setEnabled(!done);
  cancel_->setEnabled(!done);
  // One invalid field blocks Apply even when another slot is active.
  apply_->setEnabled(!done && editor_.allValid());
  refreshing_ = false;
}

// Takes a snapshot of the theme for the editor, which works on these copies; later theme changes
// do not reach an open dialog.
PersonalThemeEditorInputs personalThemeEditorInputs(bool chinese, const PersonalThemeColors& stored) {
  const BrandingTheme& theme = BrandingTheme::instance();
  PersonalThemeEditorInputs inputs;
  inputs.chinese = chinese;
  // The values go by position, in the order also used for saving: accent, light page, light
  // navigation, dark page, dark navigation. Swapping two would give those slots each other's
  // default.
  inputs.airportDefaults = {theme.airportPrimary(), theme.defaultBackground(true), theme.defaultNavigationColor(true),
                            theme.defaultBackground(false), theme.defaultNavigationColor(false)};
  // Only the two page backgrounds receive text colours, each from its own theme's palette. The
  // entries for the accent and navigation slots are not filled here.
  for (const bool light : {true, false}) {
    const AppPalette palette = AppPalette::fallback(theme.colorSetFor(light), true);
    inputs.requiredTextColors[at(light ? PersonalThemeColorSlot::lightBackground : PersonalThemeColorSlot::darkBackground)] =
        {palette.textPrimary, palette.textSecondary, palette.textMuted};
  }
  inputs.currentOverrides = stored;
  return inputs;
}

// Runs the whole edit, from opening the dialog to the saved colours. The settings reference is
// used after the dialog has closed, so the service must outlive the returned task.
QCoro::Task<void> openPersonalThemeEditor(QWidget* context, SettingsService& settings) {
  // The widget may be destroyed during either wait; the guarded pointer then turns null instead of
  // dangling.
  const QPointer<QWidget> shownOver = context;
  // Owned jointly by this coroutine and the dialog's callback, so the slot stays valid whichever
  // ends first. It stays empty when no colours were applied.
  auto result = std::make_shared<std::optional<PersonalThemeColorsResult>>();
  const PersonalThemeEditorInputs inputs = personalThemeEditorInputs(isChineseUi(context), settings.personalThemeColors());
  AppDialogBuilder builder = [inputs, result](AppDialog& dialog) -> QWidget* {
    // The dialog closes once, on the first result.
    return new PersonalThemeEditorDialog(inputs, [&dialog, result](const std::optional<PersonalThemeColorsResult>& r) {
      *result = r;
      // The result is stored before closing, because closing lets the coroutine go on to read it.
      // The dialog closes with true for applied colours and false for a cancel.
      dialog.closeWith(r.has_value());
    }, &dialog);
  };
  const AppDialogOptions options{false, std::nullopt};
  co_await showAppDialogValue(context, builder, options);
  // Without a result the stored colours are left untouched.
  if (!*result) co_return;
  const PersonalThemeColorsResult& colors = **result;
  // Carries the exception out of the handler, so the message can be built after the catch block
  // has ended.
  std::exception_ptr failure;
  try {
    // All the slots are saved in one call, including those the user did not change. The arguments
    // are positional and must keep this order.
    co_await settings.setPersonalThemeColors(colors[PersonalThemeColorSlot::primary],
                                             colors[PersonalThemeColorSlot::lightBackground],
                                             colors[PersonalThemeColorSlot::lightNavigation],
                                             colors[PersonalThemeColorSlot::darkBackground],
                                             colors[PersonalThemeColorSlot::darkNavigation]);
  } catch (...) {
    failure = std::current_exception();
  }
  // The store rolled back; the user hears of it while the screen that opened the editor is there.
  if (!failure || !shownOver) co_return;
  // The language is asked for again, as it may have changed while the dialog was open or the save
  // was running.
  const bool chinese = isChineseUi(shownOver);
  showErrorWithDiagnosticCode(shownOver, formatErrorWithDiagnostic(failure, "theme-colors-save",
                                                                   chinese ? "配色保存失败，请重试" : "Could not save colors. Try again.",
                                                                   chinese ? "诊断码" : "Diagnostic code"));
}

}  // namespace kq
