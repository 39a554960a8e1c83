#pragma once
// The one Qt style sheet of the app, generated from the theme: component styles (app bar, text
// fields, cards, buttons, dialogs, tool tips, progress, item views, notices) and the type scale.
// Check boxes and switches are drawn by the app's style (they need shapes a sheet cannot give). Widgets pick a variant by a dynamic property, never by colours of their own:
//   setThemeRole(button, kRoleOutlined);  setTextStyle(label, "titleLarge");
// A property set after the widget was shown takes effect after style()->unpolish/polish.
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <string>

#include "client/ui_kit/theme/app_theme.h"

namespace kq {

inline constexpr char kThemeRole[] = "kqRole";
inline constexpr char kTextStyle[] = "kqText";    // one of the fifteen names of TextTheme
inline constexpr char kFieldError[] = "kqError";  // true on a text field whose value is refused

// Values of kThemeRole.
inline constexpr char kRoleAppBar[] = "appBar";
inline constexpr char kRoleAppBarTitle[] = "appBarTitle";
inline constexpr char kRoleCard[] = "card";
inline constexpr char kRoleOutlined[] = "outlined";  // QPushButton; the plain one is filled
inline constexpr char kRoleText[] = "text";          // QPushButton without fill or outline
inline constexpr char kRoleSwitch[] = "switch";      // QCheckBox drawn as a switch
inline constexpr char kRoleDivider[] = "divider";
inline constexpr char kRoleDialogTitle[] = "dialogTitle";
inline constexpr char kRoleDialogContent[] = "dialogContent";
inline constexpr char kRoleFieldLabel[] = "fieldLabel";
inline constexpr char kRoleFieldHint[] = "fieldHint";
inline constexpr char kRoleFieldErrorText[] = "fieldErrorText";

inline void setThemeRole(QObject* widget, const char* role) { widget->setProperty(kThemeRole, QString::fromLatin1(role)); }
inline void setTextStyle(QObject* widget, const char* style) { widget->setProperty(kTextStyle, QString::fromLatin1(style)); }

// Colours are written as Color::hex gives them ("#AARRGGBB" when not opaque), which Qt reads.
std::string appStyleSheet(const AppTheme& theme);

}  // namespace kq
