#pragma once
// The generated text tables (app_text_tables.cpp, made at build time from app_texts.json).
#include <array>
#include <string_view>

#include "client/foundation/l10n/app_text_keys.h"

namespace kq::l10n {

using TextTable = std::array<std::string_view, kTextKeyCount>;  // an empty entry falls back

struct LocaleTable {
  std::string_view locale;  // "en", "zh", "zh_TW", "ar", "de", ...
  const TextTable* texts;
};

extern const std::array<LocaleTable, 16> kLocaleTables;

}  // namespace kq::l10n
