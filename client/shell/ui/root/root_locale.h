#pragma once
// The app's locale from the stored language: an explicit locale for a known code, else the
// desktop's preferred languages, resolved against the supported list (en, zh, zh_TW, ar).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/l10n/app_locale.h"

namespace kq {

// The explicit locale for a language text ("en", "zh", "zh_TW", "ja", ... "id"); none for any
// other text, "auto" included.
std::optional<AppLocale> resolveAppLocale(std::string_view languageText);

// The supported locale shown for the stored language (none: not stored); without an explicit
// locale the platform's preferred ones decide.
AppLocale shownAppLocale(const std::optional<std::string>& language, const std::vector<AppLocale>& platformPreferred);

// The desktop's preferred languages, most preferred first.
std::vector<AppLocale> platformPreferredLocales();

}  // namespace kq
