// The in-place error text: the line it adds, the context it records the failure under, and the
// messages that already carry a code, which come back untouched and unrecorded.
#include "client/support/diagnostic_error_text.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {
namespace {

// Collects the context of each recorded failure through the journal hook, so a test can check both
// the text and whether anything was recorded.
class DiagnosticErrorTextTest : public testing::Test {
 protected:
  void SetUp() override {
    PresentationHooks hooks;
    // The tag is the context the failure was presented under; the second argument is not checked.
    hooks.errorJournalAppend = [this](const std::string& tag, const std::string&) { recorded.push_back(tag); };
    PresentationHooks::install(hooks);
  }
  // The hook captures this fixture's this pointer, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { PresentationHooks::install({}); }

  std::vector<std::string> recorded;
};

TEST_F(DiagnosticErrorTextTest, AppendsTheCodeLineOfTheFailureInTheLabelsLanguage) {
  const auto failure = std::make_exception_ptr(
      EncryptedHttpException({.message = "wrong password", .code = 4001, .isBusinessError = true}));
  // The 16 characters of this id reappear in the expected texts grouped as 5-5-6:
  // 01234-56789-abcdef.
  attachRequestIdToError(failure, {"0123456789abcdef", RidOrigin::sent});
  struct Case {
    const char* name;
    std::string message, label;
    std::optional<std::string> stage;
    std::string expected, context;
  };
  // All rows share one failure, so only message, label and stage vary. The last stage holds two
  // spaces and still falls back to the scene, so blank counts as empty.
  const Case cases[] = {
      {"English label on a Chinese message", "修改失败", "Diagnostic code", std::nullopt,
       "修改失败\nDiagnostic code: MW-4001 · 01234-56789-abcdef", "change-password"},
      {"Chinese label", "Change failed", "诊断码", std::nullopt, "Change failed\n诊断码：MW-4001 · 01234-56789-abcdef",
       "change-password"},
      {"empty message", "", "Diagnostic code", std::nullopt, "\nDiagnostic code: MW-4001 · 01234-56789-abcdef",
       "change-password"},
      {"stage names the context", "Change failed", "Diagnostic code", "desktop-qr-login",
       "Change failed\nDiagnostic code: MW-4001 · 01234-56789-abcdef", "desktop-qr-login"},
      {"empty stage", "Change failed", "Diagnostic code", "  ",
       "Change failed\nDiagnostic code: MW-4001 · 01234-56789-abcdef", "change-password"},
  };
  for (const Case& c : cases) {
    // The fixture lives for the whole loop; without this, a row would also see the contexts of the
    // rows before it.
    recorded.clear();
    EXPECT_EQ(formatErrorWithDiagnostic(failure, "change-password", c.message, c.label, c.stage), c.expected) << c.name;
    EXPECT_EQ(recorded, std::vector<std::string>{c.context}) << c.name;
  }
}

TEST_F(DiagnosticErrorTextTest, AMessageThatCarriesACodeComesBackUnrecorded) {
  const auto failure = std::make_exception_ptr(std::runtime_error("disk full"));
  // English and Chinese code lines and a trace line each count as a marker, so none may gain a
  // second line.
  for (const std::string message : {"Save failed\nDiagnostic code: KQ-C101", "保存失败\n诊断码：KQ-C101",
                                    "Save failed\nTrace ID: abc-1"}) {
    EXPECT_EQ(formatErrorWithDiagnostic(failure, "theme-colors-save", message, "Diagnostic code"), message);
  }
  // Checked once after the loop, which covers all three messages.
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
}  // namespace kq
