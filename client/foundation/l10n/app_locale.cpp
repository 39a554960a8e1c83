/*
 * Turns locale names into language, script and country codes and picks the supported locale that
 * best fits the user's preferences. Names go through parse first, which brings case and old codes
 * into one form; matching is then plain string comparison, so locales built by hand must already
 * be in that form. The Chinese check looks at the parsed language alone and does not consult the
 * supported list.
 */
#include "client/foundation/l10n/app_locale.h"

#include <QtCore/QLocale>

#include <array>
#include <optional>
#include <utility>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

// Deprecated subtags and their preferred values (IANA Language Subtag Registry).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLanguageAliases{
    {{"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};
// Keys are upper case because parse upper-cases a country before the lookup: "dd" becomes "DD",
// then "DE".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRegionAliases{
    {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}}};

template <std::size_t N>
std::string canonical(std::string code, const std::array<std::pair<std::string_view, std::string_view>, N>& aliases) {
  for (const auto& [from, to] : aliases)
    if (code == from) return std::string(to);
  return code;
}

}  // namespace

AppLocale AppLocale::parse(std::string_view name) {
  AppLocale l;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : trimView(name)) {
    if (c == '_' || c == '-') {
      parts.push_back(cur);
      cur.clear();
    } else if (c == '.' || c == '@') {
      break;  // "zh_CN.UTF-8", "de_DE@euro"
    } else {
      cur += c;
    }
  }
  // Runs even for empty input, so parts[0] below exists; "" yields an empty language.
  parts.push_back(cur);
  l.language = canonical(toLowerAscii(parts[0]), kLanguageAliases);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // A script counts only before a country, and the first fit wins for both. Pieces of other
    // lengths are skipped.
    if (p.size() == 4 && l.script.empty() && l.country.empty()) {
      l.script = toLowerAscii(p);
      if (!l.script.empty()) l.script[0] = static_cast<char>(l.script[0] - 'a' + 'A');
    } else if ((p.size() == 2 || p.size() == 3) && l.country.empty()) {
      l.country = canonical(toUpperAscii(p), kRegionAliases);
    }
  }
  return l;
}

std::string AppLocale::name() const {
  std::string out = language;
  if (!script.empty()) out += "_" + script;
  if (!country.empty()) out += "_" + country;
  return out;
}

const std::vector<AppLocale>& supportedAppLocales() {
  // zh stands before zh_TW so that a match on language alone, as for zh_HK, gives zh.
  static const std::vector<AppLocale> locales = {{"en", "", ""}, {"zh", "", ""}, {"zh", "", "TW"}, {"ar", "", ""}};
  return locales;
}

AppLocale resolveAppLocale(const std::vector<AppLocale>& preferred, const std::vector<AppLocale>& supported) {
  auto first = [&](auto pred) -> std::optional<AppLocale> {
    for (const auto& s : supported)
      if (pred(s)) return s;
    return std::nullopt;
  };
  std::optional<AppLocale> languageMatch, countryMatch;
  for (std::size_t i = 0; i < preferred.size(); ++i) {
    const AppLocale& u = preferred[i];
    if (auto m = first([&](const AppLocale& s) { return s == u; })) return *m;
    if (!u.script.empty())
      if (auto m = first([&](const AppLocale& s) { return s.language == u.language && s.script == u.script; })) return *m;
    if (!u.country.empty())
      if (auto m = first([&](const AppLocale& s) { return s.language == u.language && s.country == u.country; }))
        return *m;
    // Reached when this locale had no exact, script or country match, so the language match of an
    // earlier one wins. For zh_Hans, zh_TW the first locale only stores zh, and the exact match of
    // the second returns zh_TW before this line.
    if (languageMatch) return *languageMatch;
    if (auto m = first([&](const AppLocale& s) { return s.language == u.language; })) {
      languageMatch = m;
      // the first preferred locale is highly preferred: its language match counts at once, unless
      // the next preferred locale has the same language and may match better
      if (i == 0 && !(i + 1 < preferred.size() && preferred[i + 1].language == u.language)) return *m;
    }
    // Kept as a last resort: ja_TW alone has no language match and resolves to zh_TW by its
    // country.
    if (!countryMatch && !u.country.empty())
      countryMatch = first([&](const AppLocale& s) { return s.country == u.country; });
  }
  if (languageMatch) return *languageMatch;
  if (countryMatch) return *countryMatch;
  // Needs a non-empty supported list.
  return supported.front();
}

bool isChineseUi(const AppLocale& locale) { return locale.language == "zh"; }
bool isChineseUi(std::string_view localeName) { return isChineseUi(AppLocale::parse(localeName)); }
bool isChineseUi(const QLocale& locale) { return isChineseUi(locale.name().toStdString()); }

// Returns one of the two views it was given, so their text must outlive the result.
std::string_view pickZhOrEn(const QLocale& locale, std::string_view zh, std::string_view en) {
  return isChineseUi(locale) ? zh : en;
}

}  // namespace kq
