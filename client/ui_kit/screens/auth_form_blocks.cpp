/*
 * Builds the sign-in form's widgets from option structs, reading the palette, the translated texts
 * and the flags in the constructors. Typed text goes from the input into the shared controller,
 * and a change made to the controller comes back to the input through a subscription. Presses
 * leave through callbacks, which carry the wanted value where there is one; the blocks do not
 * rebuild themselves, so a new flag or countdown shows once a new block is built. Small helpers
 * make the icons, buttons and note boxes, and the field groups stack them in a column.
 */
#include "client/ui_kit/screens/auth_form_blocks.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/app_text_input.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/pressable_surface.h"

namespace kq {
namespace {

QString css(Color color) { return QString::fromStdString(color.hex()); }

// Looks the text up in the widget's own locale, or in the default locale when there is no widget.
// The length is passed along because a string_view need not end in a null character.
QString text(const QWidget* context, TextKey key) {
  const std::string_view value = AppLocalizations::of(context ? context->locale() : QLocale()).text(key);
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

bool rightToLeft(const QWidget* context) {
  return context ? context->layoutDirection() == Qt::RightToLeft : QLocale().textDirection() == Qt::RightToLeft;
}


// An icon that turns round with the layout direction (the forward arrow points left in
// right-to-left layouts), whenever the direction becomes known or changes.
class DirectionalIcon : public QLabel {
 public:
  DirectionalIcon(QWidget* parent, AuthIcon icon, Color color, int size)
      : QLabel(parent), icon_(icon), color_(toQColor(color)), size_(size) {
    setFixedSize(size, size);
    setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    // Gives the label a picture at once; the event handlers below redraw it when the direction may
    // have changed.
    paint();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // A new parent counts too, because a widget can inherit its layout direction from its parent.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::ParentChange) paint();
  }
  void showEvent(QShowEvent* event) override {
    QLabel::showEvent(event);
    // Drawn again on show, with the direction and pixel ratio in force by then, which may differ
    // from those of a box that had no parent yet at construction.
    paint();
  }

 private:
  void paint() {
    setPixmap(authIconPixmap(icon_, color_, size_, devicePixelRatioF(), layoutDirection() == Qt::RightToLeft));
  }
  AuthIcon icon_;
  QColor color_;
  int size_;
};

}  // namespace

// Draws once, for the parent's direction and pixel ratio at the time of the call, and does not
// follow later changes as DirectionalIcon does. Without a parent it uses a ratio of 1 and the
// default locale's direction.
QLabel* authIconLabel(QWidget* parent, AuthIcon icon, Color color, int size) {
  auto* label = new QLabel(parent);
  label->setPixmap(authIconPixmap(icon, toQColor(color), size, parent ? parent->devicePixelRatioF() : 1.0,
                                  rightToLeft(parent)));
  label->setFixedSize(size, size);
  label->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  return label;
}

// The button keeps the `visible` it was built with: a press reports the opposite but changes
// neither icon nor tooltip, so a second press on the same button reports the same value again.
QToolButton* passwordVisibilityToggle(QWidget* parent, bool visible, const std::function<void(bool)>& onToggle) {
  const AppPalette palette = AppPalette::of();
  auto* toggle = new QToolButton(parent);
  toggle->setObjectName(QStringLiteral("auth_password_visibility"));
  toggle->setIcon(QIcon(authIconPixmap(visible ? AuthIcon::shown : AuthIcon::hidden, toQColor(palette.textSecondary), 22,
                                       parent ? parent->devicePixelRatioF() : 1.0)));
  toggle->setIconSize(QSize(22, 22));
  toggle->setMinimumSize(48, 48);
  toggle->setAutoRaise(true);
  toggle->setCursor(Qt::PointingHandCursor);
  toggle->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));
  // The tooltip names what a press will do, while the icon shows the present state: visible text
  // gets the open eye and the offer to hide it.
  const std::string_view tip =
      visible ? pickZhOrEn(parent, "隐藏密码", "Hide password") : pickZhOrEn(parent, "显示密码", "Show password");
  toggle->setToolTip(QString::fromUtf8(tip.data(), static_cast<qsizetype>(tip.size())));
  toggle->setAccessibleName(toggle->toolTip());
  QObject::connect(toggle, &QToolButton::clicked, toggle, [onToggle, visible] {
    if (onToggle) onToggle(!visible);
  });
  return toggle;
}

namespace {

// Text and enabled state come from sendCodeState and stay as built, so a running countdown needs a
// new button for each second shown.
QPushButton* sendCodeButton(QWidget* parent, bool sending, int countdown, const std::function<void()>& onSendCode) {
  const SendCodeState state =
      sendCodeState(sending, countdown, text(parent, TextKey::sending), text(parent, TextKey::sendCode));
  auto* button = new QPushButton(state.text, parent);
  button->setObjectName(QStringLiteral("auth_send_code_button"));
  button->setEnabled(state.enabled);
  button->setMinimumHeight(48);
  button->setCursor(Qt::PointingHandCursor);
  const AppPalette palette = AppPalette::of();
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 0 12px; "
                                       "min-height: 48px; font-weight: 600; } QPushButton:disabled { color: %2; }")
                            .arg(css(palette.brandTextOn(palette.raised)), css(palette.textMuted)));
  // A disabled button emits no click, so the action cannot run while a code is being sent or the
  // countdown runs.
  QObject::connect(button, &QPushButton::clicked, button, [onSendCode] {
    if (onSendCode) onSendCode();
  });
  return button;
}

// A tinted box with an icon and a short text: the registration note and the closed notice.
QFrame* noteBox(QWidget* parent, const char* key, AuthIcon icon, Color iconColor, Color fill, Color outline,
                const QString& message) {
  const AppPalette palette = AppPalette::of();
  auto* box = new QFrame(parent);
  box->setObjectName(QString::fromLatin1(key));
  // The key doubles as the object name and the sheet's #name selector, which keeps the fill and
  // border on the box; without a selector they would apply to the widgets inside as well.
  box->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: 12px; }")
                         .arg(QString::fromLatin1(key), css(fill), css(outline)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(12);
  // Held at the top so that the icon stays beside the first line when the message wraps.
  row->addWidget(authIconLabel(box, icon, iconColor, 20), 0, Qt::AlignTop);
  auto* label = new QLabel(message, box);
  label->setObjectName(QString::fromLatin1(key) + QStringLiteral("_text"));
  // Markup characters in the message are shown as they are, not interpreted as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 13px; color: %1;")
                           .arg(css(palette.textSecondary)));
  row->addWidget(label, 1);
  return box;
}

// Installs a column without margins or spacing, so the gaps between blocks are those the callers
// add. Call it once per widget: Qt refuses a second layout on a widget that has one.
QVBoxLayout* column(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// The e-mail code field, shared by the reset and registration groups.
AuthTextField* codeField(QWidget* parent, std::shared_ptr<AuthTextController> controller, bool sending, int countdown,
                         const std::function<void()>& onSendCode) {
  AuthTextField::Options o;
  o.controller = std::move(controller);
  o.label = text(parent, TextKey::verificationCode);
  o.leadingIcon = AuthIcon::code;
  // A hint to the input method about which keyboard to offer, not a filter on the text.
  o.keyboardType = Qt::ImhDigitsOnly;
  o.autofillHints = {QStringLiteral("oneTimeCode")};
  o.keyboardAction = AuthTextField::KeyboardAction::next;
  // Created under the same parent as the field, then taken over by the field's constructor.
  o.trailing = sendCodeButton(parent, sending, countdown, onSendCode);
  o.key = QStringLiteral("auth_code_field");
  return new AuthTextField(std::move(o), parent);
}

// The caller speaks of visible text and the field of obscured text, hence the negation. With no
// `onDone`, as in the reset and registration groups, Return in this field does nothing.
AuthTextField* passwordField(QWidget* parent, const char* key, TextKey label, const char* autofill,
                             std::shared_ptr<AuthTextController> controller, bool visible,
                             const std::function<void(bool)>& onToggle, std::function<void()> onDone = {}) {
  AuthTextField::Options o;
  o.controller = std::move(controller);
  o.label = text(parent, label);
  o.leadingIcon = AuthIcon::lock;
  o.obscured = !visible;
  o.autofillHints = {QString::fromLatin1(autofill)};
  o.keyboardAction = AuthTextField::KeyboardAction::done;
  o.trailing = passwordVisibilityToggle(parent, visible, onToggle);
  o.key = QString::fromLatin1(key);
  o.onDone = std::move(onDone);
  return new AuthTextField(std::move(o), parent);
}

// Draws with the pen the caller has set and scales grid units to pixels: at size 22 one unit is 22
// / 24, about 0.92 px, so the lock's 14-unit body comes out about 12.8 px wide.
void strokeIcon(QPainter& p, AuthIcon icon, qreal s) {
  const qreal u = s / 24.0;  // drawn on a 24-unit grid
  auto r = [u](qreal x, qreal y, qreal w, qreal h) { return QRectF(x * u, y * u, w * u, h * u); };
  switch (icon) {
    case AuthIcon::lock:
      p.drawRoundedRect(r(5, 10.5, 14, 10), 2 * u, 2 * u);
      // QPainter counts angles in sixteenths of a degree, anticlockwise from three o'clock, so
      // this is the upper half of the ellipse. It ends at height 8.5, where the two lines below
      // carry the shackle down to the body at 10.5.
      p.drawArc(r(8, 3.5, 8, 10), 0, 180 * 16);
      p.drawLine(QPointF(8 * u, 8.5 * u), QPointF(8 * u, 10.5 * u));
      p.drawLine(QPointF(16 * u, 8.5 * u), QPointF(16 * u, 10.5 * u));
      break;
    case AuthIcon::code:
      p.drawRoundedRect(r(3, 6, 18, 12), 2 * u, 2 * u);
      // Three dots at x = 8, 12 and 16; their size is the pen's width and its round cap makes them
      // round.
      for (int i = 0; i < 3; ++i) p.drawPoint(QPointF((8 + 4 * i) * u, 12 * u));
      break;
    case AuthIcon::person:
      p.drawEllipse(r(8, 3.5, 8, 8));
      // The upper half of an ellipse centred at height 20.5 and peaking at 13.5, which forms the
      // shoulders under the head.
      p.drawArc(r(4.5, 13.5, 15, 14), 0, 180 * 16);
      break;
    case AuthIcon::email:
      p.drawRoundedRect(r(3, 5.5, 18, 13), 2 * u, 2 * u);
      p.drawPolyline(QPolygonF({QPointF(3.5 * u, 6.5 * u), QPointF(12 * u, 13 * u), QPointF(20.5 * u, 6.5 * u)}));
      break;
    case AuthIcon::invite:
      p.drawRoundedRect(r(4, 9, 16, 11), 1.5 * u, 1.5 * u);
      p.drawRect(r(3, 6, 18, 3));
      p.drawLine(QPointF(12 * u, 6 * u), QPointF(12 * u, 20 * u));
      break;
    case AuthIcon::shown:
    case AuthIcon::hidden: {
      QPainterPath eye;
      eye.moveTo(2 * u, 12 * u);
      // The control point is not on the curve: with ends at height 12 and control at 2, the upper
      // lid peaks at 7, and the lower one reaches 17 in the same way. The pupil is centred between
      // them at 12.
      eye.quadTo(12 * u, 2 * u, 22 * u, 12 * u);
      eye.quadTo(12 * u, 22 * u, 2 * u, 12 * u);
      p.drawPath(eye);
      p.drawEllipse(r(9, 9, 6, 6));
      // The hidden icon is the same eye with a stroke from bottom left to top right.
      if (icon == AuthIcon::hidden) p.drawLine(QPointF(4 * u, 20 * u), QPointF(20 * u, 4 * u));
      break;
    }
    // The remaining icons do not get here: authIconPixmap returns earlier for them.
    default:
      break;
  }
}

}  // namespace

// Some icons come from the shared glyphs and the rest are stroked here. `mirrored` affects the
// forward arrow alone; the other icons look the same in both directions.
QPixmap authIconPixmap(AuthIcon icon, const QColor& color, int size, qreal dpr, bool mirrored) {
  switch (icon) {
    case AuthIcon::info:
      return glyphPixmap(Glyph::infoMark, color, size, dpr);
    case AuthIcon::danger:
      return glyphPixmap(Glyph::errorMark, color, size, dpr);
    case AuthIcon::copy:
      return glyphPixmap(Glyph::copy, color, size, dpr);
    case AuthIcon::forward:
      // The back arrow turned round; in right-to-left layouts forward points left.
      return glyphPixmap(Glyph::back, color, size, dpr, !mirrored);
    default:
      break;
  }
  // Allocated in device pixels but painted in logical ones: size 22 at a ratio of 1.5 gives a 33 x
  // 33 pixmap, and once the ratio is set the painter still works in 0 to 22.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined, so it must be cleared before anything is drawn over it.
  pixmap.fill(Qt::transparent);
  // No icon gives a transparent pixmap of the requested size, not a null one.
  if (icon == AuthIcon::none) return pixmap;
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the icon but stays at 1.5 or more: size 24 gives 2, while size 16 would
  // give 1.33 and is raised to 1.5.
  p.setPen(QPen(color, std::max(1.5, size / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  strokeIcon(p, icon, size);
  return pixmap;
}

// Sending is tested first, so it hides a countdown that is still running. A countdown of zero or
// below counts as finished and enables the button.
SendCodeState sendCodeState(bool sending, int countdown, const QString& sendingText, const QString& sendCodeText) {
  if (sending) return {sendingText, false};
  if (countdown > 0) return {QString::number(countdown) + u's', false};
  return {sendCodeText, true};
}

// A missing controller is replaced by one of the field's own, so the callbacks below can use
// controller_ without a null check. The label and input must both exist before the first
// updateLabel, which touches both.
AuthTextField::AuthTextField(Options options, QWidget* parent)
    : QFrame(parent),
      controller_(options.controller ? std::move(options.controller) : std::make_shared<AuthTextController>()),
      labelText_(options.label),
      autofillHints_(options.autofillHints) {
  if (!options.key.isEmpty()) setObjectName(options.key);
  // Set before the style sheet, because Qt does not re-evaluate property selectors when a property
  // changes later. The selector is needed since QLabel is a QFrame too: a plain QFrame rule would
  // draw a border round the label and icon.
  setProperty("kqAuthField", true);
  const AppPalette palette = AppPalette::of();
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QFrame[kqAuthField=\"true\"] { background-color: %1; border: 1px solid %2; "
                               "border-radius: 12px; }")
                    .arg(css(palette.raised), css(palette.border)));
  auto* row = new QHBoxLayout(this);
  // The right margin shrinks beside a trailing control that brings its own blank space: the 48 px
  // eye button holds a 22 px icon, leaving 13 px on each side, so 4 + 13 = 17 px remain at the
  // edge.
  row->setContentsMargins(16, 6, options.trailing ? 4 : 20, 6);
  row->setSpacing(12);
  if (options.leadingIcon != AuthIcon::none) {
    QLabel* icon = authIconLabel(this, options.leadingIcon, palette.textSecondary, 22);
    icon->setObjectName(QStringLiteral("auth_field_icon"));
    row->addWidget(icon, 0, Qt::AlignVCenter);
  }
  auto* stack = new QVBoxLayout();
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  label_ = new QLabel(labelText_, this);
  label_->setObjectName(QStringLiteral("auth_field_label"));
  label_->setTextFormat(Qt::PlainText);
  label_->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 14px; color: %1;")
                            .arg(css(palette.brandTextOn(palette.raised))));
  stack->addWidget(label_);
  // Copied out so that the submit callback holds the value itself and does not depend on
  // `options`, which ends with the constructor.
  const KeyboardAction action = options.keyboardAction;
  AppTextInput::Options inputOptions;
  inputOptions.obscured = options.obscured;
  // The typing path: the new text goes to the controller first, so the screen's value is current,
  // and then the label is adjusted.
  inputOptions.onChanged = [this](const QString& value) {
    controller_->set(value);
    updateLabel();
  };
  // Return either moves focus to the next widget or runs `onDone`; the two are exclusive, so an
  // `onDone` given along with the next action is not called.
  inputOptions.onSubmitted = [this, action, onDone = std::move(options.onDone)](const QString&) {
    if (action == KeyboardAction::next) {
      focusNextChild();
    } else if (onDone) {
      onDone();
    }
  };
  input_ = new AppTextInput(std::move(inputOptions), this);
  input_->setObjectName(QStringLiteral("auth_field_input"));
  // Loads the text the controller already holds, so a field that is built anew shows what was
  // typed in the previous one.
  input_->setText(controller_->value());
  input_->setFrame(false);
  // Added to the hints the input already has; a plain assignment would drop those.
  input_->setInputMethodHints(input_->inputMethodHints() | options.keyboardType);
  input_->setProperty("kqAutofill", autofillHints_);
  input_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; font-size: 16px; color: %1; "
                                       "padding: 0; min-height: 30px; lineedit-password-character: 8226; }")
                            .arg(css(palette.textPrimary)));
  // Focus changes reach this frame only through the filter, and the label depends on them.
  input_->installEventFilter(this);
  stack->addWidget(input_);
  row->addLayout(stack, 1);
  if (options.trailing) {
    // The field becomes the owner, whatever parent the control was created with, and deletes it
    // along with itself.
    options.trailing->setParent(this);
    row->addWidget(options.trailing, 0, Qt::AlignVCenter);
  }
  setMinimumHeight(64);
  // The screen may set the text itself (a remembered account, a cleared code).
  follow_ = controller_->subscribe([this](const QString& value) {
    // Typed text can come back here through the controller. Without the comparison, setText would
    // run on each keystroke and throw the cursor to the end, so nobody could type in the middle of
    // the text.
    if (input_->text() != value) input_->setText(value);
    updateLabel();
  });
  // Settles the starting look: a controller that already holds text starts with the label
  // floating.
  updateLabel();
}

QLineEdit* AuthTextField::input() const { return input_; }

bool AuthTextField::labelFloating() const { return input_->hasFocus() || !input_->text().isEmpty(); }

// Qt has already moved the focus when these events arrive, so labelFloating sees the new state.
// The event is watched, not consumed: it goes on to the input through the base class.
bool AuthTextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) updateLabel();
  return QFrame::eventFilter(watched, event);
}

// Resting, the label stands in the text's place; floating, it sits small above the text.
void AuthTextField::updateLabel() {
  const bool floating = labelFloating();
  // Label and placeholder take turns, so the text is never shown twice. A hidden label takes no
  // room in the layout, which lets the input move to the middle of the field.
  label_->setVisible(floating);
  input_->setPlaceholderText(floating ? QString() : labelText_);
}

AuthTabButton::AuthTabButton(const QString& label, bool selected, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), selected_(selected) {
  const AppPalette palette = AppPalette::of();
  auto* box = new QFrame();
  box->setObjectName(QStringLiteral("auth_tab_box"));
  box->setMinimumHeight(48);
  // The selected fill is the brand colour at 0.12 opacity, and the label below asks for a text
  // colour readable on that same tint, so the two numbers must change together.
  box->setStyleSheet(selected ? QStringLiteral("#auth_tab_box { background-color: %1; border: 1px solid %2; border-radius: 12px; }")
                                    .arg(css(colorWithOpacity(palette.brand, 0.12)), css(colorWithOpacity(palette.brand, 0.20)))
                              : QStringLiteral("#auth_tab_box { background: transparent; border: none; }"));
  auto* inside = new QHBoxLayout(box);
  inside->setContentsMargins(16, 12, 16, 12);
  // This local hides the text() helper for the rest of the constructor; the label arrives already
  // translated.
  auto* text = new QLabel(label, box);
  text->setObjectName(QStringLiteral("auth_tab_label"));
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 16px; font-weight: 600; color: %1;")
                          .arg(css(selected ? palette.brandTextOnTint(0.12) : palette.textSecondary)));
  inside->addWidget(text);
  PressableSurface::Options o;
  o.onTap = std::move(onTap);
  o.cornerRadius = 12;
  o.minimumSize = 48;
  o.semanticLabel = label;
  auto* surface = new PressableSurface(box, std::move(o), this);
  column(this)->addWidget(surface);
}

// There are three looks. With an action and not busy, the button is in brand colour and can be
// pressed; busy with an action, it keeps the colour but ignores presses; without an action it is
// grey and disabled. enabled_ is true in the first case alone.
AuthSubmitButton::AuthSubmitButton(const QString& label, bool busy, std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent), enabled_(!busy && onPressed) {
  setObjectName(QStringLiteral("auth_submit_button"));
  const AppPalette palette = AppPalette::of();
  // Busy keeps the brand surface (the press is under way); only a missing action greys it.
  const bool brand = static_cast<bool>(onPressed);
  surface_ = toQColor(brand ? palette.brand : palette.raised);
  auto* box = new QFrame();
  box->setObjectName(QStringLiteral("auth_submit_surface"));
  box->setFixedHeight(56);
  // The outline follows enabled_, not the colour, so the busy button has it as well as the grey
  // one.
  box->setStyleSheet(QStringLiteral("#auth_submit_surface { background-color: %1; border-radius: 12px; %2 }")
                         .arg(css(brand ? palette.brand : palette.raised),
                              enabled_ ? QString() : QStringLiteral("border: 1px solid %1;").arg(css(palette.border))));
  auto* inside = new QHBoxLayout(box);
  inside->setContentsMargins(16, 0, 16, 0);
  inside->setSpacing(8);
  // This stretch and the equal one at the end keep the ring, or the label and arrow, centred.
  inside->addStretch(1);
  if (busy) {
    auto* ring = new QLabel(box);
    ring->setObjectName(QStringLiteral("auth_submit_progress"));
    ring->setFixedSize(24, 24);
    QPixmap pixmap(QSize(24, 24) * devicePixelRatioF());
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(toQColor(palette.textSecondary), 2.5, Qt::SolidLine, Qt::RoundCap));
    // Starts at twelve o'clock and runs clockwise (the negative span) through 270 degrees to nine
    // o'clock: a ring with its upper left quarter open. It is a still picture; nothing here turns
    // it.
    p.drawArc(QRectF(2, 2, 20, 20), 90 * 16, -270 * 16);
    // Ends the painting before the label takes the pixmap, as the painter would otherwise stay
    // active on it until the end of the block.
    p.end();
    ring->setPixmap(pixmap);
    ring->setStyleSheet(QStringLiteral("background: transparent;"));
    inside->addWidget(ring);
  } else {
    // Busy is ruled out in this branch, so a false enabled_ means there is no action and the ink
    // is for the grey surface.
    const Color ink = enabled_ ? readableTextColor(palette.brand) : palette.textMuted;
    auto* text = new QLabel(label, box);
    text->setObjectName(QStringLiteral("auth_submit_label"));
    text->setStyleSheet(QStringLiteral("background: transparent; font-size: 17px; font-weight: 700; color: %1;").arg(css(ink)));
    inside->addWidget(text);
    // The box has no parent yet, so its final direction may be unknown; this icon redraws itself
    // once the direction is settled.
    auto* arrow = new DirectionalIcon(box, AuthIcon::forward, ink, 22);
    arrow->setObjectName(QStringLiteral("auth_submit_arrow"));
    inside->addWidget(arrow);
  }
  inside->addStretch(1);
  PressableSurface::Options o;
  // Not dimmed while busy: only a missing action disables the look.
  o.enabled = brand;
  // While busy the tap stays empty, which blocks a second submission without changing the look.
  // The move empties `onPressed`, so the tests of it above must come first.
  if (enabled_) o.onTap = std::move(onPressed);
  o.cornerRadius = 12;
  o.minimumSize = 48;
  o.semanticLabel = label;
  auto* surface = new PressableSurface(box, std::move(o), this);
  surface->setObjectName(QStringLiteral("auth_submit_pressable"));
  // The name is set even while busy, when the ring replaces the visible text, so assistive tools
  // can still tell what the button is.
  surface->setAccessibleName(label);
  column(this)->addWidget(surface);
  setAccessibleName(label);
}

AuthErrorNotice::AuthErrorNotice(const QString& message, std::optional<QString> diagnosticCode, const QString& copyLabel,
                                 std::function<void()> onCopy, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("auth_error_notice"));
  const AppPalette palette = AppPalette::of();
  QVBoxLayout* layout = column(this);
  auto* text = new QLabel(message, this);
  text->setObjectName(QStringLiteral("auth_error_message"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  text->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(css(palette.danger)));
  layout->addWidget(text);
  // An absent, empty or blank code leaves out the copy button. The code is neither shown nor
  // passed on: `onCopy` takes no argument, so the caller must know what to copy.
  if (diagnosticCode && !diagnosticCode->trimmed().isEmpty()) {
    layout->addSpacing(8);
    auto* copy = new QPushButton(copyLabel, this);
    copy->setObjectName(QStringLiteral("auth_error_copy"));
    const QColor ink = toQColor(palette.brandTextOn(palette.card));
    copy->setIcon(QIcon(authIconPixmap(AuthIcon::copy, ink, 16, devicePixelRatioF())));
    copy->setIconSize(QSize(16, 16));
    copy->setMinimumSize(48, 48);
    copy->setCursor(Qt::PointingHandCursor);
    // The sheet's minimum width excludes padding: 24 plus 12 on either side gives the 48 px
    // target.
    copy->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; padding: 0 12px; "
                                       "min-height: 48px; min-width: 24px; }")
                            .arg(ink.name()));
    QObject::connect(copy, &QPushButton::clicked, this, [onCopy = std::move(onCopy)] {
      if (onCopy) onCopy();
    });
    layout->addWidget(copy, 0, Qt::AlignHCenter);
  }
  // The gap below belongs to the notice, so it disappears together with the notice.
  layout->addSpacing(16);
}

// The remember choice can be reported by two paths, the checkbox and the surface around it. Both
// only tell the screen the wanted value, and both skip an empty callback.
LoginPasswordFields::LoginPasswordFields(Options o, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("auth_login_password_fields"));
  const AppPalette palette = AppPalette::of();
  QVBoxLayout* layout = column(this);
  layout->addWidget(passwordField(this, "auth_password_field", TextKey::password, "password", o.password,
                                  o.passwordVisible, o.onToggleVisible, o.onDone));
  layout->addSpacing(16);

  auto* rememberRow = new QWidget(this);
  rememberRow->setObjectName(QStringLiteral("auth_remember_row"));
  auto* row = new QHBoxLayout(rememberRow);
  row->setContentsMargins(0, 0, 0, 0);
  // The remember control: the box, or a tap anywhere on its label, toggles it.
  auto* control = new QWidget();
  auto* controlRow = new QHBoxLayout(control);
  controlRow->setContentsMargins(0, 0, 8, 0);
  controlRow->setSpacing(8);
  auto* box = new QCheckBox(control);
  box->setObjectName(QStringLiteral("auth_remember_checkbox"));
  // Set before the signal is connected, so building the row does not report a change.
  box->setChecked(o.remember);
  box->setFixedSize(24, 24);
  // A click on the box leaves the keyboard focus where it was, for instance in the password field.
  box->setFocusPolicy(Qt::NoFocus);
  const auto changed = o.onRememberChanged;
  QObject::connect(box, &QCheckBox::toggled, box, [changed](bool value) {
    if (changed) changed(value);
  });
  controlRow->addWidget(box);
  const QString rememberText = text(this, TextKey::rememberAccount);
  auto* label = new QLabel(rememberText, control);
  label->setObjectName(QStringLiteral("auth_remember_label"));
  label->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(css(palette.textSecondary)));
  controlRow->addWidget(label);
  PressableSurface::Options tap;
  // Reports the opposite of the value given at construction and does not touch the checkbox, which
  // shows the new state once the screen builds the group again.
  tap.onTap = [changed, remember = o.remember] {
    if (changed) changed(!remember);
  };
  tap.cornerRadius = 8;
  tap.minimumSize = 48;
  tap.semanticLabel = rememberText;
  auto* surface = new PressableSurface(control, std::move(tap), rememberRow);
  surface->setObjectName(QStringLiteral("auth_remember_control"));
  // Describes the state at construction, in step with the checkbox as it is first drawn.
  surface->setAccessibleDescription(o.remember ? QStringLiteral("checked") : QStringLiteral("unchecked"));
  row->addWidget(surface);
  row->addStretch(1);
  if (o.showForgotPassword) {
    auto* forgot = new QPushButton(text(this, TextKey::forgotPassword), rememberRow);
    forgot->setObjectName(QStringLiteral("auth_forgot_password_button"));
    forgot->setMinimumSize(48, 48);
    forgot->setCursor(Qt::PointingHandCursor);
    forgot->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; font-size: 14px; color: %1; "
                                         "padding: 0 8px; min-height: 48px; min-width: 32px; }")
                              .arg(css(palette.brandTextOn(palette.card))));
    QObject::connect(forgot, &QPushButton::clicked, forgot, [onForgot = o.onForgot] {
      if (onForgot) onForgot();
    });
    row->addWidget(forgot);
  }
  layout->addWidget(rememberRow);
}

ResetPasswordFields::ResetPasswordFields(Options o, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("auth_reset_password_fields"));
  QVBoxLayout* layout = column(this);
  // When not shown, the widget still exists with its name and an empty column, so the caller can
  // place it either way.
  if (!o.shown) return;
  layout->addWidget(codeField(this, o.code, o.sending, o.countdown, o.onSendCode));
  layout->addSpacing(16);
  // The autofill hint says that this is a new password, where the login group asks for the
  // existing one.
  layout->addWidget(passwordField(this, "auth_new_password_field", TextKey::newPassword, "newPassword", o.newPassword,
                                  o.newPasswordVisible, o.onToggleVisible));
}

// A closed registration overrides the other flags. Otherwise the optional blocks come first, each
// followed by its own gap, so one that is left out leaves no double space, and the password field
// closes the group.
RegisterFields::RegisterFields(Options o, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("auth_register_fields"));
  const AppPalette palette = AppPalette::of();
  QVBoxLayout* layout = column(this);
  if (o.registrationClosed) {
    // Only the notice: no field is built, so none keeps focus.
    layout->addWidget(noteBox(this, "auth_register_closed", AuthIcon::danger, palette.danger,
                              colorWithOpacity(palette.danger, 0.08), colorWithOpacity(palette.danger, 0.24),
                              o.closedMessage));
    return;
  }
  if (o.showInviteField) {
    AuthTextField::Options invite;
    invite.controller = o.invite;
    // Joins two translated texts into one label of the form "A (B)", marking the field as one that
    // may stay empty.
    invite.label = text(this, TextKey::inviteCode) + QStringLiteral(" (") + text(this, TextKey::optional) + u')';
    invite.leadingIcon = AuthIcon::invite;
    invite.keyboardAction = AuthTextField::KeyboardAction::next;
    invite.key = QStringLiteral("auth_invite_field");
    layout->addWidget(new AuthTextField(std::move(invite), this));
    layout->addSpacing(16);
  }
  if (o.showCodeField) {
    layout->addWidget(codeField(this, o.code, o.sending, o.countdown, o.onSendCode));
    layout->addSpacing(16);
  }
  if (o.showNote) {
    layout->addWidget(noteBox(this, "auth_register_note", AuthIcon::info, palette.brandTextOn(palette.raised), palette.raised,
                              palette.border, text(this, TextKey::recaptchaSecurityCheckWillRunDuring)));
    layout->addSpacing(16);
  }
  layout->addWidget(passwordField(this, "auth_register_password_field", TextKey::password, "newPassword", o.password,
                                  o.passwordVisible, o.onToggleVisible));
}

}  // namespace kq
