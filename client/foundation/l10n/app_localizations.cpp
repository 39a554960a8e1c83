/*
 * Looks up interface texts by key and fills in their placeholders. A table with no text for a key
 * asks its fallback, so zh_TW goes to zh and then en, while other languages go straight to en. The
 * of functions hand out shared tables and settle on English for an unknown language;
 * lookupAppLocalizations makes a new table and throws instead.
 */
#include "client/foundation/l10n/app_localizations.h"

#include <QtCore/QLocale>

#include <algorithm>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_text_tables.h"

namespace kq {
namespace {

// Null for a name without a table; text() then treats every key as missing.
const l10n::TextTable* tableOf(std::string_view locale) {
  for (const auto& t : l10n::kLocaleTables)
    if (t.locale == locale) return t.texts;
  return nullptr;
}

// Built on first use. Tables that fall back to it call this while they are constructed, so it is
// complete before they are and outlives the static ones.
const AppLocalizationsEn& english() {
  static const AppLocalizationsEn en;
  return en;
}

const AppLocalizationsZh& simplified() {
  static const AppLocalizationsZh zh;
  return zh;
}

constexpr std::array<std::string_view, 12> kFurtherLanguages{"de", "es", "fr", "hi", "id", "ja",
                                                             "ko", "pt", "ru", "th", "tr", "vi"};

}  // namespace

std::string AppLocalizations::format(TextKey key, std::initializer_list<TextArg> args) const {
  std::string_view t = text(key);
  std::string out;
  out.reserve(t.size() + 16);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Only one digit between braces counts. "Success: {0}/{1}" with 2 and "3" gives "Success:
    // 2/3".
    if (t[i] == '{' && i + 2 < t.size() && t[i + 2] == '}' && t[i + 1] >= '0' && t[i + 1] <= '9') {
      std::size_t n = static_cast<std::size_t>(t[i + 1] - '0');
      // An index without an argument leaves the braces in the text. Inserted text is not scanned
      // again, so an argument holding "{1}" stays as it is.
      if (n < args.size()) {
        out += (args.begin() + n)->text();
        i += 2;
        continue;
      }
    }
    out += t[i];
  }
  return out;
}

// The locale name is kept as a view and the fallback as a bare pointer, so both must outlive the
// table.
AppLocalizationsTable::AppLocalizationsTable(std::string_view locale, const AppLocalizations* fallback)
    : locale_(locale), texts_(tableOf(locale)), fallback_(fallback) {}

std::string_view AppLocalizationsTable::text(TextKey key) const {
  const auto* table = static_cast<const l10n::TextTable*>(texts_);
  std::string_view own = table ? (*table)[static_cast<std::size_t>(key)] : std::string_view();
  if (!own.empty() || !fallback_) return own;
  return fallback_->text(key);
}

AppLocalizationsZh::AppLocalizationsZh() : AppLocalizationsTable("zh", &english()) {}
AppLocalizationsZhTw::AppLocalizationsZhTw() : AppLocalizationsZh("zh_TW", &simplified()) {}
AppLocalizationsAr::AppLocalizationsAr() : AppLocalizationsTable("ar", &english()) {}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale) {
  // Must come before the plain zh test, which would also accept TW. The script is ignored:
  // zh_Hans_TW gets this table.
  if (locale.language == "zh" && locale.country == "TW") return std::make_unique<AppLocalizationsZhTw>();
  if (locale.language == "ar") return std::make_unique<AppLocalizationsAr>();
  if (locale.language == "en") return std::make_unique<AppLocalizationsEn>();
  if (locale.language == "zh") return std::make_unique<AppLocalizationsZh>();
  // Passes lang and not locale.language, because the table keeps a view and lang points at a
  // constant.
  for (std::string_view lang : kFurtherLanguages)
    if (locale.language == lang) return std::make_unique<AppLocalizationsTable>(lang, &english());
  throw StateError("AppLocalizations.delegate failed to load unsupported locale \"" + locale.name() +
                   "\". This is likely an issue with the localizations generation tool. Please file an issue on "
                   "GitHub with a reproducible sample app and the gen-l10n configuration that was used.");
}

bool AppLocalizationsDelegate::supportsLocale(const AppLocale& locale) {
  // Must accept the same languages as lookupAppLocalizations, which throws for the rest.
  if (locale.language == "ar" || locale.language == "en" || locale.language == "zh") return true;
  return std::find(kFurtherLanguages.begin(), kFurtherLanguages.end(), locale.language) != kFurtherLanguages.end();
}

const AppLocalizations& AppLocalizations::of(const AppLocale& resolved) {
  static const AppLocalizationsZhTw zhTw;
  static const AppLocalizationsAr ar;
  if (resolved.language == "zh" && resolved.country == "TW") return zhTw;
  if (resolved.language == "zh") return simplified();
  if (resolved.language == "ar") return ar;
  return english();
}

const AppLocalizations& AppLocalizations::of(const QLocale& locale) {
  return of(resolveAppLocale({AppLocale::parse(locale.name().toStdString())}));
}

std::string_view copyDiagnosticCodeLabel(bool chinese) { return chinese ? "复制诊断码" : "Copy diagnostic code"; }

}  // namespace kq
