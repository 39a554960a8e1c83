#pragma once
// Locales as the text tables see them: language, script and country codes in canonical form
// (deprecated subtags replaced by their preferred values), and the resolution of the user's
// preferred locales against the supported list en, zh, zh_TW, ar.
#include <string>
#include <string_view>
#include <vector>

class QLocale;

namespace kq {

struct AppLocale {
  std::string language;
  std::string script;
  std::string country;

  // "zh_Hant_TW", "zh-TW", "en", "iw_IL" ...; codes canonicalised ("iw" becomes "he", "BU" "MM").
  static AppLocale parse(std::string_view name);
  std::string name() const;  // "zh_TW"
  bool operator==(const AppLocale&) const = default;
};

// en, zh, zh_TW, ar, in this order of preference.
const std::vector<AppLocale>& supportedAppLocales();
// Exact match, then language and script, then language and country, then language (at once for
// the first preferred locale), then country; else the first supported locale (English).
AppLocale resolveAppLocale(const std::vector<AppLocale>& preferred,
                           const std::vector<AppLocale>& supported = supportedAppLocales());

// The UI is Chinese when the canonical language is "zh" (Simplified and Traditional alike).
bool isChineseUi(const AppLocale& locale);
bool isChineseUi(std::string_view localeName);
bool isChineseUi(const QLocale& locale);
// The Chinese or the English text, by isChineseUi.
std::string_view pickZhOrEn(const QLocale& locale, std::string_view zh, std::string_view en);

}  // namespace kq
