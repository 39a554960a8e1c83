#pragma once
// The application's text table: one read-only text per key and one formatting operation per
// message key, one table per locale. Four locales are live (en, zh, zh_TW, ar); zh_TW shows the
// Simplified text for every key without a Traditional one; twelve further tables exist and are
// never selected by the supported list. Texts are constants compiled in, generated from
// app_texts.json at build time.
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "client/foundation/l10n/app_locale.h"
#include "client/foundation/l10n/app_text_keys.h"

class QLocale;

namespace kq {

// A placeholder value: texts as they are, integers in plain decimal digits.
class TextArg {
 public:
  TextArg(std::string_view text) : text_(text) {}
  TextArg(const std::string& text) : text_(text) {}
  TextArg(const char* text) : text_(text) {}
  template <std::integral T>
  TextArg(T number) : text_(std::to_string(number)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  virtual std::string_view localeName() const = 0;
  virtual std::string_view text(TextKey key) const = 0;
  // Plain substitution of {0} and {1}.
  std::string format(TextKey key, std::initializer_list<TextArg> args) const;
  bool isRightToLeft() const { return localeName() == "ar"; }

#include "client/foundation/l10n/app_text_accessors.inc"

  // The table of the locale that `locale` resolves to against the supported list.
  static const AppLocalizations& of(const QLocale& locale);
  static const AppLocalizations& of(const AppLocale& resolved);
};

// A locale's own table, falling back to another table for every key it has no text of its own for.
class AppLocalizationsTable : public AppLocalizations {
 public:
  AppLocalizationsTable(std::string_view locale, const AppLocalizations* fallback);
  std::string_view localeName() const override { return locale_; }
  std::string_view text(TextKey key) const override;

 private:
  std::string_view locale_;
  const void* texts_;
  const AppLocalizations* fallback_;
};

class AppLocalizationsEn : public AppLocalizationsTable {
 public:
  AppLocalizationsEn() : AppLocalizationsTable("en", nullptr) {}
};
class AppLocalizationsZh : public AppLocalizationsTable {
 public:
  AppLocalizationsZh();

 protected:
  AppLocalizationsZh(std::string_view locale, const AppLocalizations* fallback) : AppLocalizationsTable(locale, fallback) {}
};
// Overrides only the keys with a Traditional text of their own; every other key shows Simplified.
class AppLocalizationsZhTw : public AppLocalizationsZh {
 public:
  AppLocalizationsZhTw();
};
class AppLocalizationsAr : public AppLocalizationsTable {
 public:
  AppLocalizationsAr();
};

// A new table for the locale; throws StateError for a language without a table.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale);

struct AppLocalizationsDelegate {
  // en, zh, ar and the twelve further table languages.
  static bool supportsLocale(const AppLocale& locale);
  static std::unique_ptr<AppLocalizations> loadTable(const AppLocale& locale) { return lookupAppLocalizations(locale); }
  static bool needsReload() { return false; }
};

// The label of the copy-diagnostic-code actions.
std::string_view copyDiagnosticCodeLabel(bool chinese);

}  // namespace kq
