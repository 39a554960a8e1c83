/*
 * Turns an AppTheme into the text of one Qt style sheet. The appStyleSheet function appends rules
 * one by one to a Sheet, with small helpers writing the sizes, borders and attribute selectors,
 * and then hands the finished string out. Nothing is applied to widgets here, and the result
 * depends on the theme passed in alone. Order carries meaning: where two matching rules are
 * equally specific, Qt lets the later one win, so general rules stand before their variants and
 * weaker states before stronger ones. Moving a rule can therefore change the look without changing
 * its text.
 */
#include "client/ui_kit/theme/app_style_sheet.h"

#include <initializer_list>
#include <utility>

namespace kq {

namespace {

using Declarations = std::initializer_list<std::pair<const char*, std::string>>;

class Sheet {
 public:
  // Appends one block, for instance "QLabel { color: #112233; }" and a line break. Selector and
  // values are written as given, without escaping, so callers must pass valid style sheet syntax.
  // Everything is copied into the text at once, so the temporaries in a braced list need only last
  // for the call.
  void rule(const std::string& selector, Declarations declarations) {
    text_ += selector;
    text_ += " {";
    for (const auto& [property, value] : declarations) {
      text_ += ' ';
      text_ += property;
      text_ += ": ";
      text_ += value;
      text_ += ';';
    }
    text_ += " }\n";
  }
  // Moves the text out instead of copying it, so it has to be the last call on a sheet.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Takes whole pixels only; a fraction passed here would be cut off by the conversion to int.
std::string px(int value) { return std::to_string(value) + "px"; }
std::string border(int width, Color color) { return px(width) + " solid " + color.hex(); }
// Gives a selector such as [kqRole="card"], which matches any widget type carrying that property.
// It can stand alone, follow a type name, or be followed by a state or a descendant.
std::string role(const char* value) { return std::string("[") + kThemeRole + "=\"" + value + "\"]"; }

// Only size, weight and colour of the style reach the sheet. The attribute selector is more
// specific than the plain QLabel rule, so the style's own colour wins on a label.
void textStyle(Sheet& sheet, const char* name, const TextStyle& style) {
  sheet.rule(std::string("[") + kTextStyle + "=\"" + name + "\"]",
             {{"font-size", px(style.size)}, {"font-weight", std::to_string(style.weight)}, {"color", style.color.hex()}});
}

}  // namespace

std::string appStyleSheet(const AppTheme& theme) {
  const ColorSet& cs = theme.colors;
  const AppPalette& p = theme.palette;
  const InteractionTints& tint = theme.tints;
  const Color disabledText = colorWithOpacity(cs.onSurface, 0.38);
  Sheet s;

  s.rule("#kq_root_app", {{"background-color", p.background.hex()}});
  // A bare type selector is the weakest kind used here, so label roles and text styles override
  // this colour wherever they stand in the sheet.
  s.rule("QLabel", {{"color", p.textPrimary.hex()}});

  // App bar: flat, on the page background, title 18 / 600, not centred.
  s.rule(role(kRoleAppBar), {{"background-color", p.background.hex()}, {"border", "none"}});
  // Being a descendant of the app bar makes this more specific than the plain QToolButton rule
  // further down, so its colour holds. It ties with QToolButton:disabled, which comes later and so
  // still greys a disabled button.
  s.rule(role(kRoleAppBar) + " QToolButton", {{"color", p.textPrimary.hex()}});
  s.rule(role(kRoleAppBarTitle), {{"font-size", px(18)}, {"font-weight", "600"}, {"color", p.textPrimary.hex()}});

  // Text fields. Qt draws whole-pixel borders, so the focused 1.5 px border becomes 2 px and the
  // padding gives up the extra pixel to keep the text where it was.
  auto each = [](const std::string& suffix) {
    // The suffix has to be repeated for each type because a comma separates whole selectors:
    // ":focus" gives "QLineEdit:focus, QTextEdit:focus, ...". Appending it once to the joined list
    // would affect QComboBox alone.
    std::string out;
    for (const char* type : {"QLineEdit", "QTextEdit", "QPlainTextEdit", "QAbstractSpinBox", "QComboBox"})
      out += (out.empty() ? "" : ", ") + std::string(type) + suffix;
    return out;
  };
  const std::string fields = each("");
  s.rule(fields, {{"background-color", p.raised.hex()},
                  {"color", p.textPrimary.hex()},
                  {"border", border(1, p.border)},
                  {"border-radius", px(12)},
                  {"padding", px(14) + " " + px(16)},
                  {"selection-background-color", p.brand.hex()},
                  {"selection-color", cs.onPrimary.hex()}});
  // Border plus padding stays constant: 1 + 14 = 2 + 13 = 15 px vertically and 1 + 16 = 2 + 15 =
  // 17 px horizontally. Change these numbers together with the resting ones, or the text jumps
  // when focus arrives.
  s.rule(each(":focus"), {{"border", border(2, p.brand)}, {"padding", px(13) + " " + px(15)}});
  s.rule(each(":disabled"), {{"border", border(1, colorWithOpacity(p.border, 0.6))}, {"color", p.textMuted.hex()}});
  const std::string errorMark = std::string("[") + kFieldError + "=\"true\"]";
  // An attribute weighs as much as a state, so standing after the focus and disabled rules is what
  // lets the error colour win. A refused field that is also disabled keeps the danger border but
  // takes the muted text.
  s.rule(each(errorMark), {{"border", border(1, p.danger)}});
  // Attribute and state together outweigh both single rules, so a refused field with focus gets
  // the thick border in the danger colour, with the padding that matches 2 px.
  s.rule(each(errorMark + ":focus"), {{"border", border(2, p.danger)}, {"padding", px(13) + " " + px(15)}});
  s.rule(role(kRoleFieldLabel), {{"color", p.textSecondary.hex()}});
  s.rule(role(kRoleFieldLabel) + ":focus", {{"color", p.brand.hex()}, {"font-weight", "600"}});
  s.rule(role(kRoleFieldHint), {{"color", p.textMuted.hex()}});
  s.rule(role(kRoleFieldErrorText), {{"color", p.danger.hex()}});

  // Cards: flat, radius 18, a 1 px border.
  s.rule(role(kRoleCard),
         {{"background-color", p.card.hex()}, {"border", border(1, p.border)}, {"border-radius", px(18)}});
  // Equal minimum and maximum heights pin the line to 1 px whatever the layout offers.
  s.rule(role(kRoleDivider), {{"background-color", p.border.hex()}, {"border", "none"}, {"min-height", px(1)},
                              {"max-height", px(1)}});

  // Buttons: 48 x 48 at least (padding 14 + 14 around a 20 px line), radius 12, text 14.
  s.rule("QPushButton", {{"background-color", cs.primary.hex()},
                         {"color", cs.onPrimary.hex()},
                         {"border", "none"},
                         {"border-radius", px(12)},
                         {"padding", px(14) + " " + px(20)},
                         {"min-height", px(20)},
                         {"min-width", px(8)},
                         {"font-size", px(14)},
                         {"font-weight", "600"}});
  // A pressed button is normally under the pointer as well and matches both states, so the pressed
  // rule must follow this one.
  s.rule("QPushButton:hover", {{"background-color", mix(cs.primary, cs.onPrimary, 0.08).hex()}});
  s.rule("QPushButton:pressed", {{"background-color", mix(cs.primary, cs.onPrimary, 0.14).hex()}});
  s.rule("QPushButton:disabled",
         {{"background-color", colorWithOpacity(cs.onSurface, 0.10).hex()}, {"color", disabledText.hex()}});
  const std::string outlined = "QPushButton" + role(kRoleOutlined);
  const std::string text = "QPushButton" + role(kRoleText);
  // The 1 px border is taken out of the padding, 1 + 13 = 14 and 1 + 19 = 20, so an outlined
  // button is as large as a filled one. Radius, font size and minimum size come from the plain
  // QPushButton rule.
  s.rule(outlined, {{"background-color", "transparent"},
                    {"color", cs.onSurfaceVariant.hex()},
                    {"border", border(1, cs.outline)},
                    {"padding", px(13) + " " + px(19)}});
  s.rule(text, {{"background-color", "transparent"}, {"color", cs.onSurfaceVariant.hex()}, {"font-weight", "500"}});
  // These four state rules are equally specific, so their order sets the priority: disabled over
  // pressed over focus over hover. They also outweigh the filled button's state rules, which would
  // otherwise paint a solid background.
  s.rule(outlined + ":hover, " + text + ":hover", {{"background-color", tint.hover.hex()}});
  s.rule(outlined + ":focus, " + text + ":focus", {{"background-color", tint.focus.hex()}});
  s.rule(outlined + ":pressed, " + text + ":pressed", {{"background-color", tint.pressed.hex()}});
  s.rule(outlined + ":disabled, " + text + ":disabled",
         {{"background-color", "transparent"}, {"color", disabledText.hex()}});
  s.rule("QToolButton", {{"background-color", "transparent"},
                         {"color", cs.onSurfaceVariant.hex()},
                         {"border", "none"},
                         {"border-radius", px(12)},
                         {"min-width", px(48)},
                         {"min-height", px(48)}});
  s.rule("QToolButton:hover", {{"background-color", tint.hover.hex()}});
  s.rule("QToolButton:pressed", {{"background-color", tint.pressed.hex()}});
  s.rule("QToolButton:disabled", {{"color", disabledText.hex()}});
  // A field's own icon buttons (its actions, its clear button) are placed and sized by the field
  // for its icon size; the 48 px minimum would push them past its bottom and its end.
  s.rule("QLineEdit QToolButton", {{"min-width", px(0)}, {"min-height", px(0)}});

  // Dialogs: on the surface variant, radius 22 with an outline.
  s.rule("QDialog", {{"background-color", cs.surfaceVariant.hex()},
                     {"border", border(1, cs.outline)},
                     {"border-radius", px(22)}});
  s.rule(role(kRoleDialogTitle), {{"font-size", px(20)}, {"font-weight", "700"}, {"color", cs.onSurface.hex()}});
  s.rule(role(kRoleDialogContent), {{"font-size", px(14)}, {"color", cs.onSurfaceVariant.hex()}});

  s.rule("QToolTip", {{"background-color", cs.inverseSurface.hex()},
                      {"color", cs.onInverseSurface.hex()},
                      {"border", "none"},
                      {"border-radius", px(8)},
                      {"padding", px(7) + " " + px(10)},
                      {"font-size", px(12)},
                      {"font-weight", "500"}});

  s.rule("QProgressBar", {{"background-color", p.raised.hex()}, {"border", "none"}, {"border-radius", px(4)},
                          {"color", p.textPrimary.hex()}, {"text-align", "center"}});
  s.rule("QProgressBar::chunk", {{"background-color", p.brand.hex()}, {"border-radius", px(4)}});

  s.rule("QAbstractItemView", {{"background-color", p.card.hex()}, {"color", p.textPrimary.hex()},
                               {"border", "none"}, {"outline", "none"}});
  s.rule("QAbstractItemView::item:hover", {{"background-color", tint.hover.hex()}});
  // Follows the hover rule so that a selected row keeps its stronger tint while the pointer is
  // over it.
  s.rule("QAbstractItemView::item:selected", {{"background-color", tint.pressed.hex()}, {"color", p.textPrimary.hex()}});

  // Notices: a card with a border in the colour of their severity.
  s.rule("#app_feedback_toast", {{"background-color", p.card.hex()}, {"border", border(1, p.border)},
                                 {"border-radius", px(12)}});
  // The severity attribute adds to the id selector and so overrides the neutral border above. A
  // notice with none of these four values keeps that neutral border.
  const std::pair<const char*, Color> severities[] = {
      {"success", p.success}, {"error", p.danger}, {"warning", p.warning}, {"info", p.accent}};
  for (const auto& [severity, color] : severities)
    s.rule(std::string("#app_feedback_toast[severity=\"") + severity + "\"]", {{"border", border(1, color)}});

  const TextTheme& t = theme.text;
  // These names are the values setTextStyle writes into the property, compared as exact strings; a
  // misspelt one on a widget simply matches no rule. The pointers refer into the caller's theme
  // and are used only during this call.
  const std::pair<const char*, const TextStyle*> styles[] = {
      {"displayLarge", &t.displayLarge},   {"displayMedium", &t.displayMedium},   {"displaySmall", &t.displaySmall},
      {"headlineLarge", &t.headlineLarge}, {"headlineMedium", &t.headlineMedium}, {"headlineSmall", &t.headlineSmall},
      {"titleLarge", &t.titleLarge},       {"titleMedium", &t.titleMedium},       {"titleSmall", &t.titleSmall},
      {"bodyLarge", &t.bodyLarge},         {"bodyMedium", &t.bodyMedium},         {"bodySmall", &t.bodySmall},
      {"labelLarge", &t.labelLarge},       {"labelMedium", &t.labelMedium},       {"labelSmall", &t.labelSmall}};
  for (const auto& [name, style] : styles) textStyle(s, name, *style);
  return s.take();
}

}  // namespace kq
