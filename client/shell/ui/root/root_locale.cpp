/*
 * Turns stored language text and the desktop's language list into a locale the app can show.
 */
#include "client/shell/ui/root/root_locale.h"

#include <QtCore/QLocale>

namespace kq {

std::optional<AppLocale> resolveAppLocale(std::string_view languageText) {
  static constexpr std::string_view kCodes[] = {"en", "zh", "zh_TW", "ja", "ko", "ru", "hi", "es",
                                                "pt", "fr", "de", "ar",    "tr", "vi", "th", "id"};
  // Matching is exact, including case: neither "EN" nor "zh_CN" is found.
  for (std::string_view code : kCodes)
    if (languageText == code) return AppLocale::parse(code);
  return std::nullopt;
}

AppLocale shownAppLocale(const std::optional<std::string>& language, const std::vector<AppLocale>& platformPreferred) {
  // An explicit choice goes through the supported list as a one-element preference, so the
  // platform's languages are not consulted.
  if (language)
    if (auto explicitLocale = resolveAppLocale(*language)) return resolveAppLocale(std::vector<AppLocale>{*explicitLocale});
  return resolveAppLocale(platformPreferred);
}

std::vector<AppLocale> platformPreferredLocales() {
  std::vector<AppLocale> locales;
  for (const QString& name : QLocale::system().uiLanguages()) locales.push_back(AppLocale::parse(name.toStdString()));
  return locales;
}

}  // namespace kq
