#pragma once
// The user's five personal colours and their stored document ("settings_user_theme_colors_v1").
#include <array>
#include <optional>
#include <string>

namespace kq {

enum class PersonalThemeColorSlot { primary, lightBackground, lightNavigation, darkBackground, darkNavigation };

inline constexpr std::array<PersonalThemeColorSlot, 5> kPersonalThemeColorSlots{
    PersonalThemeColorSlot::primary, PersonalThemeColorSlot::lightBackground, PersonalThemeColorSlot::lightNavigation,
    PersonalThemeColorSlot::darkBackground, PersonalThemeColorSlot::darkNavigation};

// The document field of a slot ("primaryColor", ...).
const char* personalThemeColorField(PersonalThemeColorSlot slot);

struct PersonalThemeColors {
  std::array<std::optional<std::string>, 5> slots;

  std::optional<std::string>& operator[](PersonalThemeColorSlot s) { return slots[static_cast<std::size_t>(s)]; }
  const std::optional<std::string>& operator[](PersonalThemeColorSlot s) const {
    return slots[static_cast<std::size_t>(s)];
  }
  bool anySet() const;
  bool operator==(const PersonalThemeColors&) const = default;

  // Compact JSON: version 1, then the five fields in slot order, unset slots as null.
  std::string toJson() const;
};

// "#" and six hexadecimal digits, either case.
bool isThemeColorHex(const std::string& text);

// Trimmed and upper-cased; fails with ArgumentError ("Expected #RRGGBB") naming the field.
std::optional<std::string> normalizeThemeColorHex(const std::optional<std::string>& text, const std::string& field);

// Parses a stored document; throws FormatException or ArgumentError on any fault.
PersonalThemeColors parsePersonalThemeColorsDocument(const std::string& text);

}  // namespace kq
