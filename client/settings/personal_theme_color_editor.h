#pragma once
// The personal theme editor's state and rules: five colour slots that either follow the airport or
// hold a local "#RRGGBB" override, page backgrounds refused when the theme's text would not be
// readable on them, and one result handed over when the editor finishes. The dialog draws this
// state and forwards the user's edits here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/settings/personal_theme_colors.h"
#include "client/ui_kit/theme/colors.h"

namespace kq {

// What the caller prepares: per slot the colour it follows without an override, the text colours
// that must stay readable on it (page backgrounds only) and the stored override.
struct PersonalThemeEditorInputs {
  bool chinese = false;
  std::array<Color, 5> airportDefaults{};
  std::array<std::vector<Color>, 5> requiredTextColors{};
  PersonalThemeColors currentOverrides;
};

struct PersonalThemeSlotState {
  std::string text;
  std::uint32_t value = 0;  // 24-bit RGB
  bool valid = true;
  bool overridden = false;
  bool operator==(const PersonalThemeSlotState&) const = default;
};

// Per slot an upper-case "#RRGGBB", or none to follow the airport; none as a whole is a cancel.
using PersonalThemeColorsResult = PersonalThemeColors;

enum class RgbChannel { red, green, blue };

class PersonalThemeColorEditor {
 public:
  // Receives the result once: none when cancelled.
  using OnResult = std::function<void(const std::optional<PersonalThemeColorsResult>&)>;

  PersonalThemeColorEditor(PersonalThemeEditorInputs inputs, OnResult onResult);

  static std::array<PersonalThemeSlotState, 5> initSlots(const PersonalThemeEditorInputs& inputs);
  // The "#RRGGBB" form, and for a slot with required text colours a contrast of at least 4.5
  // between each of them and the colour.
  static bool isValidPersonalThemeColor(const std::vector<Color>& requiredTextColors, const std::string& text);
  bool isValidPersonalThemeColor(PersonalThemeColorSlot slot, const std::string& text) const;

  const PersonalThemeSlotState& slot(PersonalThemeColorSlot slot) const { return slots_[index(slot)]; }
  PersonalThemeColorSlot activeSlot() const { return active_; }
  bool finished() const { return finished_; }
  bool allValid() const;
  const PersonalThemeEditorInputs& inputs() const { return inputs_; }
  // The text under a slot's field; empty while the slot is valid.
  std::string errorText(PersonalThemeColorSlot slot) const;

  void select(PersonalThemeColorSlot slot);
  void type(PersonalThemeColorSlot slot, const std::string& text);
  void slide(RgbChannel channel, double position);
  void resetSlot(PersonalThemeColorSlot slot);
  void apply();
  void resetAll();
  void cancel();

 private:
  static std::size_t index(PersonalThemeColorSlot slot) { return static_cast<std::size_t>(slot); }
  void finish(const std::optional<PersonalThemeColorsResult>& result);

  PersonalThemeEditorInputs inputs_;
  OnResult onResult_;
  std::array<PersonalThemeSlotState, 5> slots_;
  PersonalThemeColorSlot active_ = PersonalThemeColorSlot::primary;
  bool finished_ = false;
};

// "#" and six upper-case hexadecimal digits of a 24-bit colour.
std::string rgbHexText(std::uint32_t rgb);

}  // namespace kq
