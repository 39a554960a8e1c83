#pragma once
// What the screens' tests share: the app theme in light or dark, the Arabic (right-to-left)
// locale, and screenshots into the build folder.
#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include "client/ui_kit/theme/app_theme.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "client/shell/ui/root/qt_theme.h"

namespace kq::test {

// The looks every screen is shot in: light, dark, and Arabic right to left.
struct ThemePass {
  bool light;
  const char* language;
  const char* name;
};
inline constexpr ThemePass kThemePasses[] = {{true, "en", "light"}, {false, "en", "dark"}, {true, "ar", "arabic"}};

inline void applyBuiltInTheme(bool light) {
  const BrandingTheme branding;
  applyAppTheme(buildAppTheme(branding.colorSetFor(light), branding.gradientsFor(light), light,
                              branding.navigationColorFor(light)));
}

// English left to right, or Arabic right to left, on the widget and everything in it.
inline void setLanguage(QWidget* widget, const char* name) {
  const QLocale locale{QString::fromLatin1(name)};
  widget->setLocale(locale);
  widget->setLayoutDirection(locale.textDirection());
}

inline void saveScreenshot(QWidget* widget, const QString& name) {
  const QString dir = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  EXPECT_TRUE(widget->grab().save(dir + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
}

}  // namespace kq::test
