/*
 * Exercises the editor without a dialog: the colour check alone, the initial slots, a long editing
 * session, and each way of finishing. The inputs helper supplies fixed airport colours and text
 * colours for the two backgrounds, and a Recorder counts the results the editor hands over. The
 * session test is one sequence in which later expectations build on earlier edits, so its steps
 * cannot be reordered freely.
 */
#include "client/settings/personal_theme_color_editor.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Slot = PersonalThemeColorSlot;

// The dark palette's primary, secondary and muted text, and the light one's.
const std::vector<Color> kDarkText{Color(0xFFF4F6F8), Color(0xFFB8C0CC), Color(0xFF8A94A6)};
const std::vector<Color> kLightText{Color(0xFF111827), Color(0xFF374151), Color(0xFF4B5563)};

PersonalThemeEditorInputs inputs(PersonalThemeColors overrides = {}, bool chinese = false) {
  PersonalThemeEditorInputs in;
  in.chinese = chinese;
  // Listed in slot order, because the editor finds a default by the slot's numeric value. All of
  // them are expected back as "#RRGGBB" without their alpha byte.
  in.airportDefaults = {Color(0xFF5B59C9), Color(0xFFF2F7FB), Color(0xFFFFFFFF), Color(0xFF0B0D11), Color(0xFF111419)};
  // Only the two backgrounds get text colours; with an empty list, the other slots are checked for
  // form alone.
  in.requiredTextColors[static_cast<std::size_t>(Slot::lightBackground)] = kLightText;
  in.requiredTextColors[static_cast<std::size_t>(Slot::darkBackground)] = kDarkText;
  in.currentOverrides = std::move(overrides);
  return in;
}

// Keeps the number of calls besides the last result, so that a repeated report is noticed even if
// it carries the same value. The sink captures this, so a Recorder must outlive its editor and is
// declared before it.
struct Recorder {
  int calls = 0;
  std::optional<PersonalThemeColorsResult> result;
  PersonalThemeColorEditor::OnResult sink() {
    return [this](const std::optional<PersonalThemeColorsResult>& r) {
      ++calls;
      result = r;
    };
  }
};

TEST(PersonalThemeColorEditor, ValidityIsTheFormAndForBackgroundsTheTextContrast) {
  struct Case {
    std::vector<Color> required;
    const char* text;
    bool valid;
  };
  // An empty list of text colours isolates the form check. "ABCDEF1" has the right length but no
  // "#", and " #ABCDEF" shows that spaces are not trimmed.
  const Case cases[] = {
      {{}, "#abcdef", true},  {{}, "#ABCDEF", true},   {{}, "#FFFFFF", true},  // never contrast-checked
      {{}, "#ABCDE", false},  {{}, "ABCDEF1", false},  {{}, "#GGGGGG", false},
      {{}, " #ABCDEF", false}, {{}, "#ABCDEF0", false}, {{}, "", false},
      {kDarkText, "#FFFFFF", false},  // #F4F6F8 on white is far below 4.5
      {kDarkText, "#101318", true},  {kDarkText, "#4A5060", false},  // muted text too dim on it
      {kLightText, "#FFFFFF", true}, {kLightText, "#000000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PersonalThemeColorEditor::isValidPersonalThemeColor(c.required, c.text), c.valid) << c.text;
}

TEST(PersonalThemeColorEditor, SlotsStartFromTheOverridesOrTheAirportDefaults) {
  PersonalThemeColors overrides;
  overrides[Slot::primary] = "#12AB34";
  overrides[Slot::darkBackground] = "#FFFFFF";  // stored before the contrast rule: shown as invalid
  const auto slots = PersonalThemeColorEditor::initSlots(inputs(overrides));
  // The fourth slot is invalid yet shows its stored colour: the text has the right form and only
  // the contrast fails. The third has the same text but is valid, as it is a default.
  const PersonalThemeSlotState expected[] = {
      {"#12AB34", 0x12AB34, true, true},
      {"#F2F7FB", 0xF2F7FB, true, false},
      {"#FFFFFF", 0xFFFFFF, true, false},
      {"#FFFFFF", 0xFFFFFF, false, true},
      {"#111419", 0x111419, true, false},
  };
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(slots[i], expected[i]) << i;
}

TEST(PersonalThemeColorEditor, TypingSlidingAndResettingASlot) {
  Recorder recorder;
  PersonalThemeColorEditor editor(inputs(), recorder.sink());
  EXPECT_EQ(editor.activeSlot(), Slot::primary);

  // A short text marks the slot invalid and keeps the colour it showed.
  editor.type(Slot::lightNavigation, "#12345");
  EXPECT_EQ(editor.activeSlot(), Slot::lightNavigation);
  // The colour is still the airport's white, while the text and the override flag already follow
  // the typing.
  EXPECT_EQ(editor.slot(Slot::lightNavigation), (PersonalThemeSlotState{"#12345", 0xFFFFFF, false, true}));
  EXPECT_EQ(editor.errorText(Slot::lightNavigation), "Use #RRGGBB");
  editor.type(Slot::lightNavigation, "#abcdef");
  EXPECT_EQ(editor.slot(Slot::lightNavigation), (PersonalThemeSlotState{"#abcdef", 0xABCDEF, true, true}));
  EXPECT_EQ(editor.errorText(Slot::lightNavigation), "");

  // White under the dark theme's text is refused; Apply does nothing until it is reset.
  editor.type(Slot::darkBackground, "#FFFFFF");
  EXPECT_EQ(editor.errorText(Slot::darkBackground), "Not enough text contrast");
  EXPECT_FALSE(editor.allValid());
  editor.apply();
  // Apply must leave the editor open here, or the edits below would be ignored.
  EXPECT_FALSE(editor.finished());
  editor.resetSlot(Slot::darkBackground);
  EXPECT_EQ(editor.slot(Slot::darkBackground), (PersonalThemeSlotState{"#0B0D11", 0x0B0D11, true, false}));

  // A slider on a slot that followed the airport turns it into an override of the active slot.
  editor.select(Slot::lightBackground);
  editor.slide(RgbChannel::red, 16.4);
  editor.slide(RgbChannel::blue, 254.6);
  // 16.4 rounds to 16 (0x10) and 254.6 to 255 (0xFF); green keeps F7 from the airport's #F2F7FB.
  EXPECT_EQ(editor.slot(Slot::lightBackground).text, "#10F7FF");
  EXPECT_TRUE(editor.slot(Slot::lightBackground).overridden);
  editor.slide(RgbChannel::green, 255);
  editor.slide(RgbChannel::red, 255);
  EXPECT_EQ(editor.slot(Slot::lightBackground), (PersonalThemeSlotState{"#FFFFFF", 0xFFFFFF, true, true}));

  editor.apply();
  ASSERT_EQ(recorder.calls, 1);
  // The dark background was typed and then reset, so it is missing from the result just like the
  // slots never edited.
  PersonalThemeColorsResult expected;
  expected[Slot::lightBackground] = "#FFFFFF";
  expected[Slot::lightNavigation] = "#ABCDEF";  // typed in lower case, returned in upper case
  EXPECT_EQ(recorder.result, expected);

  // Finished: edits and further actions change nothing and report nothing.
  editor.type(Slot::primary, "#000000");
  editor.slide(RgbChannel::red, 0);
  editor.select(Slot::primary);
  editor.cancel();
  editor.resetAll();
  EXPECT_EQ(recorder.calls, 1);
  // Neither the typed black nor the slider reached a slot, and select did not move the active one.
  EXPECT_EQ(editor.slot(Slot::primary).text, "#5B59C9");
  EXPECT_EQ(editor.activeSlot(), Slot::lightBackground);
}

TEST(PersonalThemeColorEditor, EachWayOfFinishingHandsOverOneResult) {
  PersonalThemeColors stored;
  stored[Slot::primary] = "#123456";
  struct Case {
    const char* name;
    std::function<void(PersonalThemeColorEditor&)> act;
    std::optional<PersonalThemeColorsResult> result;
  };
  PersonalThemeColorsResult kept;
  kept[Slot::primary] = "#123456";
  const std::optional<PersonalThemeColorsResult> keptResult = kept;
  std::optional<PersonalThemeColorsResult> allFollow;
  // Holds a result with no overrides, which must differ from the cancelled case below.
  // Initialising the optional with {} would leave it without a value.
  allFollow.emplace();
  const std::optional<PersonalThemeColorsResult> cancelled;
  Case cases[] = {
      {"apply keeps the stored override", [](PersonalThemeColorEditor& e) { e.apply(); }, keptResult},
      {"apply after a reset follows the airport everywhere",
       [](PersonalThemeColorEditor& e) {
         e.resetSlot(Slot::primary);
         e.apply();
       },
       allFollow},
      {"reset all", [](PersonalThemeColorEditor& e) { e.resetAll(); }, allFollow},
      {"reset all with an invalid slot",
       [](PersonalThemeColorEditor& e) {
         e.type(Slot::primary, "#1");
         // Works despite the invalid slot, where apply would have been refused.
         e.resetAll();
       },
       allFollow},
      {"cancel", [](PersonalThemeColorEditor& e) { e.cancel(); }, cancelled},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    PersonalThemeColorEditor editor(inputs(stored), recorder.sink());
    c.act(editor);
    // The second call meets a finished editor, so the count below must stay at one for every
    // action.
    c.act(editor);
    EXPECT_EQ(recorder.calls, 1) << c.name;
    EXPECT_EQ(recorder.result, c.result) << c.name;
    EXPECT_TRUE(editor.finished()) << c.name;
  }
}

TEST(PersonalThemeColorEditor, ChineseErrorTexts) {
  // An empty callback is accepted: finish checks it before calling, and this test never finishes
  // the editor.
  PersonalThemeColorEditor editor(inputs({}, true), {});
  editor.type(Slot::darkBackground, "#FFFFFF");
  // Right length and "#" but no hexadecimal digits, so this slot gets the format message while the
  // white one gets the contrast message.
  editor.type(Slot::primary, "#ZZZZZZ");
  EXPECT_EQ(editor.errorText(Slot::darkBackground), "与当前文字对比度不足");
  EXPECT_EQ(editor.errorText(Slot::primary), "请输入 #RRGGBB 格式");
}

}  // namespace
}  // namespace kq
