/*
 * Turns the five colour slots into a compact JSON document and back. Writer and reader both walk
 * kPersonalThemeColorSlots and ask personalThemeColorField for each name, so they agree on the
 * fields. A document is taken whole or not at all: malformed JSON, another version or a non-string
 * field throws FormatException, and a string that is no colour throws ArgumentError from
 * normalizeThemeColorHex.
 */
#include "client/settings/personal_theme_colors.h"

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

const char* personalThemeColorField(PersonalThemeColorSlot slot) {
  switch (slot) {
    case PersonalThemeColorSlot::primary: return "primaryColor";
    case PersonalThemeColorSlot::lightBackground: return "lightBackgroundColor";
    case PersonalThemeColorSlot::lightNavigation: return "lightNavigationColor";
    case PersonalThemeColorSlot::darkBackground: return "darkBackgroundColor";
    case PersonalThemeColorSlot::darkNavigation: return "darkNavigationColor";
  }
  return "";
}

bool PersonalThemeColors::anySet() const {
  for (const auto& s : slots)
    if (s) return true;
  return false;
}

std::string PersonalThemeColors::toJson() const {
  nlohmann::ordered_json doc;
  // ordered_json keeps insertion order, so equal colours give identical text; SettingsService
  // relies on that when it compares documents as strings.
  doc["version"] = 1;
  for (auto slot : kPersonalThemeColorSlots) {
    const auto& value = (*this)[slot];
    doc[personalThemeColorField(slot)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  }
  return doc.dump();
}

bool isThemeColorHex(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  // The cast matters because isxdigit is undefined for negative char values.
  for (std::size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::optional<std::string> normalizeThemeColorHex(const std::optional<std::string>& text, const std::string& field) {
  if (!text) return std::nullopt;
  // For example, "  #a1b2c3 " becomes "#A1B2C3", while an empty string is not the same as no value
  // and throws below.
  std::string value = toUpperAscii(trimmed(*text));
  if (!isThemeColorHex(value))
    throw ArgumentError("Invalid argument (" + field + "): Expected #RRGGBB: \"" + *text + "\"");
  return value;
}

PersonalThemeColors parsePersonalThemeColorsDocument(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw FormatException(e.what());
  }
  // The order counts: on a mutable object doc["version"] would insert a null member if the field
  // were missing, so contains is asked first.
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_number() || doc["version"] != 1)
    throw FormatException("Unsupported theme color document");
  PersonalThemeColors colors;
  for (auto slot : kPersonalThemeColorSlots) {
    const char* field = personalThemeColorField(slot);
    auto it = doc.find(field);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) throw FormatException(std::string("Invalid theme color field: ") + field);
    colors[slot] = normalizeThemeColorHex(it->get<std::string>(), field);
  }
  return colors;
}

}  // namespace kq
