/*
 * Keeps five colour slots from the opening of the editor to one final result. The constructor
 * fills them from the stored overrides or the airport's colours; typing, sliding and resetting
 * then change one slot at a time and update its text, colour, validity and override flag together.
 * Applying, resetting all and cancelling end in finish, which reports once and after which edits
 * are ignored.
 */
#include "client/settings/personal_theme_color_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/foundation/text/strings.h"

namespace kq {

namespace {

constexpr double kMinimumTextContrast = 4.5;

// Callers must check isThemeColorHex first: stoul throws on text without hexadecimal digits.
std::uint32_t rgbOf(const std::string& hexText) {
  return static_cast<std::uint32_t>(std::stoul(hexText.substr(1), nullptr, 16)) & 0xFFFFFFu;
}

}  // namespace

std::string rgbHexText(std::uint32_t rgb) {
  // Eight bytes hold "#", six digits and the terminating zero; the mask below keeps a set alpha
  // byte from adding digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFFu));
  return text;
}

// The slots are built from inputs_, as the parameter has been moved from by then. This relies on
// inputs_ being declared before slots_.
PersonalThemeColorEditor::PersonalThemeColorEditor(PersonalThemeEditorInputs inputs, OnResult onResult)
    : inputs_(std::move(inputs)), onResult_(std::move(onResult)), slots_(initSlots(inputs_)) {}

std::array<PersonalThemeSlotState, 5> PersonalThemeColorEditor::initSlots(const PersonalThemeEditorInputs& inputs) {
  std::array<PersonalThemeSlotState, 5> slots;
  for (auto slot : kPersonalThemeColorSlots) {
    const std::size_t i = index(slot);
    const auto& override = inputs.currentOverrides[slot];
    PersonalThemeSlotState& state = slots[i];
    state.overridden = override.has_value();
    state.text = override ? *override : rgbHexText(inputs.airportDefaults[i].argb);
    // Only overrides are checked; the airport's own colour counts as valid even where its contrast
    // would be too low.
    state.valid = !override || isValidPersonalThemeColor(inputs.requiredTextColors[i], *override);
    // A stored text that is not a colour keeps the airport's value behind its error.
    state.value = isThemeColorHex(state.text) ? rgbOf(state.text) : (inputs.airportDefaults[i].argb & 0xFFFFFFu);
  }
  return slots;
}

bool PersonalThemeColorEditor::isValidPersonalThemeColor(const std::vector<Color>& requiredTextColors,
                                                         const std::string& text) {
  if (!isThemeColorHex(text)) return false;
  // The colour is made opaque, since the text form carries no alpha.
  const Color color(0xFF000000u | rgbOf(text));
  return std::all_of(requiredTextColors.begin(), requiredTextColors.end(), [color](Color textColor) {
    return contrastRatio(textColor, color) >= kMinimumTextContrast;
  });
}

bool PersonalThemeColorEditor::isValidPersonalThemeColor(PersonalThemeColorSlot slot, const std::string& text) const {
  return isValidPersonalThemeColor(inputs_.requiredTextColors[index(slot)], text);
}

bool PersonalThemeColorEditor::allValid() const {
  return std::all_of(slots_.begin(), slots_.end(), [](const PersonalThemeSlotState& s) { return s.valid; });
}

std::string PersonalThemeColorEditor::errorText(PersonalThemeColorSlot slot) const {
  const PersonalThemeSlotState& state = slots_[index(slot)];
  if (state.valid) return {};
  // The form is right, so contrast is the only reason left for the slot to be invalid.
  if (isThemeColorHex(state.text)) return inputs_.chinese ? "与当前文字对比度不足" : "Not enough text contrast";
  return inputs_.chinese ? "请输入 #RRGGBB 格式" : "Use #RRGGBB";
}

void PersonalThemeColorEditor::select(PersonalThemeColorSlot slot) {
  if (slot != active_ && !finished_) active_ = slot;
}

void PersonalThemeColorEditor::type(PersonalThemeColorSlot slot, const std::string& text) {
  if (finished_) return;
  PersonalThemeSlotState& state = slots_[index(slot)];
  const bool valid = isValidPersonalThemeColor(slot, text);
  active_ = slot;
  state.text = text;
  state.valid = valid;
  state.overridden = true;
  // Invalid text leaves the previous colour in place, so a slider moved next starts from that
  // colour.
  if (valid) state.value = rgbOf(text);
}

void PersonalThemeColorEditor::slide(RgbChannel channel, double position) {
  if (finished_) return;
  const int shift = channel == RgbChannel::red ? 16 : channel == RgbChannel::green ? 8 : 0;
  const auto level = static_cast<std::uint32_t>(std::clamp(std::lround(position), 0L, 255L));
  PersonalThemeSlotState& state = slots_[index(active_)];
  // Clears one channel's byte and puts the new level there: 0xF2F7FB with red at 16.4 rounds to
  // 0x10 and becomes 0x10F7FB.
  state.value = (state.value & ~(0xFFu << shift)) | (level << shift);
  state.text = rgbHexText(state.value);
  state.valid = isValidPersonalThemeColor(active_, state.text);
  state.overridden = true;
}

void PersonalThemeColorEditor::resetSlot(PersonalThemeColorSlot slot) {
  if (finished_) return;
  PersonalThemeSlotState& state = slots_[index(slot)];
  active_ = slot;
  state.value = inputs_.airportDefaults[index(slot)].argb & 0xFFFFFFu;
  state.text = rgbHexText(state.value);
  state.valid = true;
  state.overridden = false;
}

void PersonalThemeColorEditor::apply() {
  // One invalid slot blocks the result and leaves the editor open; resetAll and cancel skip this
  // check.
  if (!allValid()) return;
  PersonalThemeColorsResult result;
  for (auto slot : kPersonalThemeColorSlots) {
    const PersonalThemeSlotState& state = slots_[index(slot)];
    if (state.overridden) result[slot] = toUpperAscii(state.text);
  }
  finish(result);
}

// An empty result makes every slot follow the airport, whereas cancel passes no result at all.
void PersonalThemeColorEditor::resetAll() { finish(PersonalThemeColorsResult{}); }

void PersonalThemeColorEditor::cancel() { finish(std::nullopt); }

void PersonalThemeColorEditor::finish(const std::optional<PersonalThemeColorsResult>& result) {
  if (finished_) return;
  // Set before the callback runs, so a callback that calls the editor again cannot cause a second
  // result.
  finished_ = true;
  if (onResult_) onResult_(result);
}

}  // namespace kq
