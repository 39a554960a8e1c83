/*
 * Checks locale parsing and resolution, the texts and fallbacks of the tables, and the lookup of
 * tables by language. Rows of input and expected result run through one function at a time; the
 * table test also walks every key of sixteen tables and compares the placeholders with the English
 * text. Expected texts are literal, so rewording one of them in the text source needs a change
 * here too.
 */
#include "client/foundation/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <memory>
#include <regex>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// Goes through parse, so the rows below hold canonical codes: "iw" arrives as he.
std::vector<AppLocale> locales(std::initializer_list<const char*> names) {
  std::vector<AppLocale> out;
  for (auto n : names) out.push_back(AppLocale::parse(n));
  return out;
}

TEST(AppLocale, ParsesAndCanonicalises) {
  // The rows cover both separators, old codes for language and country, a charset suffix and the
  // empty name.
  struct Case {
    std::string in, language, script, country;
  } cases[] = {{"zh_Hant_TW", "zh", "Hant", "TW"}, {"zh-tw", "zh", "", "TW"}, {"iw_IL", "he", "", "IL"},
               {"in", "id", "", ""},               {"de_DD", "de", "", "DE"}, {"en_US.UTF-8", "en", "", "US"},
               {"", "", "", ""}};
  for (const auto& c : cases) {
    auto l = AppLocale::parse(c.in);
    EXPECT_EQ(l.language, c.language) << c.in;
    EXPECT_EQ(l.script, c.script) << c.in;
    EXPECT_EQ(l.country, c.country) << c.in;
  }
}

TEST(AppLocale, ResolutionAgainstTheSupportedList) {
  // zh_Hant_HK ends at zh because no supported locale has a script or the country HK. en_GB before
  // zh_TW gives en, since the first locale's language match counts at once; zh_Hans before zh_TW
  // waits and gives zh_TW.
  struct Case {
    std::vector<AppLocale> preferred;
    std::string resolved;
  } cases[] = {
      {locales({"zh_TW"}), "zh_TW"},      {locales({"zh_Hant_TW"}), "zh_TW"}, {locales({"zh_Hant_HK"}), "zh"},
      {locales({"zh_HK"}), "zh"},         {locales({"zh_Hant"}), "zh"},       {locales({"ar_EG"}), "ar"},
      {locales({"de_DE"}), "en"},         {locales({"ja"}), "en"},            {locales({"he"}), "en"},
      {locales({"iw"}), "en"},            {locales({"fr_FR", "zh_CN"}), "zh"}, {locales({"en_GB", "zh_TW"}), "en"},
      {locales({"zh_Hans", "zh_TW"}), "zh_TW"}, {locales({"zh", "zh_TW"}), "zh"}, {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAppLocale(c.preferred).name(), c.resolved);
}

TEST(AppLocalizations, TablesFallBackKeyByKeyAndFormatByPlainSubstitution) {
  const auto& en = AppLocalizations::of(AppLocale::parse("en"));
  const auto& zh = AppLocalizations::of(AppLocale::parse("zh"));
  const auto& tw = AppLocalizations::of(AppLocale::parse("zh_TW"));
  const auto& ar = AppLocalizations::of(AppLocale::parse("ar"));
  EXPECT_EQ(en.maxDevicesAllowed(5), "Max 5 devices allowed");
  EXPECT_EQ(zh.maxDevicesAllowed(5), "最多可登录 5 台设备");
  // Mixes an integer and a text argument; both go in as plain digits.
  EXPECT_EQ(en.success2(2, "3"), "Success: 2/3");
  EXPECT_EQ(zh.success2(2, "3"), "成功: 2/3");
  // The full-width colon tells this text from the Simplified one above, so zh_TW must have its own
  // entry for the key.
  EXPECT_EQ(tw.success2(2, "3"), "成功：2/3");
  EXPECT_EQ(en.online2(0), "0 online");
  const std::string proxy = en.systemProxyIsInactiveOrCould(21081, 21080);
  // \xC2\xB7 is the middle dot in UTF-8. Only the tail is compared, which pins the order of the
  // two ports and leaves the wording before it free.
  const std::string tail = "HTTP 127.0.0.1:21081 \xC2\xB7 SOCKS 127.0.0.1:21080";
  EXPECT_EQ(proxy.substr(proxy.size() - tail.size()), tail);
  EXPECT_EQ(en.qrValidForS(45), "QR valid for 45s");
  EXPECT_EQ(zh.qrValidForS(45), "二维码剩余 45 秒");
  EXPECT_EQ(zh.balanceShortfall("3.50"), "余额不足,还需支付 ¥3.50") << "ends with the amount";
  EXPECT_EQ(tw.balanceShortfall("3.50"), "餘額不足，尚需支付 ¥3.50 才能繼續。");
  EXPECT_EQ(tw.reason("x"), zh.reason("x")) << "no Traditional text of its own";
  EXPECT_EQ(tw.systemProxyIsInactiveOrCould(1, 2), zh.systemProxyIsInactiveOrCould(1, 2));
  EXPECT_EQ(tw.cancelButton(), "取消") << "Traditional falls back to Simplified key by key";
  EXPECT_EQ(tw.tools(), "工具");
  // The two "Balance" keys differ in Simplified only.
  EXPECT_EQ(zh.balance(), "余额支付");
  EXPECT_EQ(zh.balance2(), "余额");
  EXPECT_EQ(tw.balance(), tw.balance2());
  EXPECT_EQ(ar.balance(), ar.balance2());
  EXPECT_EQ(tw.connect(), "連接");
  EXPECT_EQ(ar.connect(), "اتصال");
  EXPECT_TRUE(ar.isRightToLeft());
  EXPECT_FALSE(tw.isRightToLeft());
  EXPECT_EQ(ar.vpn(), en.vpn()) << "one text in every locale";
  // The QLocale overload resolves first: de has a further table, yet it is not on the supported
  // list, so de_DE gives en.
  EXPECT_EQ(AppLocalizations::of(QLocale(QStringLiteral("zh_TW"))).localeName(), "zh_TW");
  EXPECT_EQ(AppLocalizations::of(QLocale(QStringLiteral("de_DE"))).localeName(), "en");

  // every table, live or further, answers every key and keeps the English placeholders
  const std::regex placeholder(R"(\{\d\})");
  auto placeholders = [&](std::string_view t) {
    // The regex iterators need a std::string to walk; the matches are copied into the vector
    // before s goes away.
    std::string s(t);
    return std::vector<std::string>(std::sregex_token_iterator(s.begin(), s.end(), placeholder), {});
  };
  // Owns the twelve tables while the raw pointers in tables are in use.
  std::vector<std::unique_ptr<AppLocalizations>> further;
  for (const char* lang : {"de", "es", "fr", "hi", "id", "ja", "ko", "pt", "ru", "th", "tr", "vi"})
    further.push_back(lookupAppLocalizations(AppLocale::parse(lang)));
  std::vector<const AppLocalizations*> tables{&en, &zh, &tw, &ar};
  for (const auto& t : further) tables.push_back(t.get());
  for (const AppLocalizations* table : tables)
    for (std::size_t k = 0; k < kTextKeyCount; ++k) {
      auto key = static_cast<TextKey>(k);
      // Stops at the first empty text. English has no fallback, so for it this proves that each
      // key has an entry.
      ASSERT_FALSE(table->text(key).empty()) << table->localeName() << " key " << k;
      auto want = placeholders(en.text(key)), got = placeholders(table->text(key));
      // Sorted because a translation may put {1} before {0}; a lost or doubled placeholder still
      // shows as a difference.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << table->localeName() << " key " << k;
    }
}

TEST(AppLocalizations, LookupDelegateAndChinesePredicate) {
  EXPECT_EQ(lookupAppLocalizations(AppLocale::parse("zh_Hans_TW"))->localeName(), "zh_TW") << "script not consulted";
  EXPECT_EQ(lookupAppLocalizations(AppLocale::parse("ja_JP"))->localeName(), "ja");
  const auto ja = lookupAppLocalizations(AppLocale::parse("ja"));
  EXPECT_EQ(ja->connect(), "接続") << "a further table has texts of its own for the common keys";
  EXPECT_EQ(ja->smartConnect(), "Smart Connect") << "and falls back to English for the rest";
  try {
    // The call must throw. FAIL returns from the test without throwing, so the catch cannot hide
    // it.
    lookupAppLocalizations(AppLocale::parse("he"));
    FAIL();
  } catch (const StateError& e) {
    // rfind with position 0 tests for a prefix, so the rest of the message may change.
    EXPECT_EQ(e.message().rfind("AppLocalizations.delegate failed to load unsupported locale \"he\". ", 0), 0u);
  }
  EXPECT_TRUE(AppLocalizationsDelegate::supportsLocale(AppLocale::parse("vi")));
  // parse turns iw into he, which has no table.
  EXPECT_FALSE(AppLocalizationsDelegate::supportsLocale(AppLocale::parse("iw")));
  EXPECT_FALSE(AppLocalizationsDelegate::needsReload());
  // zha shows that the whole language code is compared and not its first two letters.
  struct Case {
    std::string locale;
    bool chinese;
  } cases[] = {{"zh_CN", true}, {"zh_TW", true}, {"zh-Hant-HK", true}, {"zha", false}, {"en_US", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isChineseUi(c.locale), c.chinese) << c.locale;
  EXPECT_EQ(pickZhOrEn(QLocale(QStringLiteral("zh_CN")), "中", "en"), "中");
  EXPECT_EQ(copyDiagnosticCodeLabel(false), "Copy diagnostic code");
}

}  // namespace
}  // namespace kq
