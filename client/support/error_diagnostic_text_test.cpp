/*
 * Checks formatErrorWithDiagnostic with two fixtures that each install a single journal hook, so
 * the contexts of recorded failures land in a vector the test can read. The first group looks at
 * where the added line starts and which language it uses; the second compares whole texts, request
 * id included. Both also feed in messages that already carry a code and expect an empty vector.
 */
#include "client/support/error_diagnostic_text.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

class ErrorDiagnosticText : public ::testing::Test {
 protected:
  void SetUp() override {
    PresentationHooks hooks;
    // Only the tag is kept, since the tests ask under which scene or stage a failure was recorded.
    hooks.errorJournalAppend = [this](const std::string& tag, const std::string&) { scenes.push_back(tag); };
    PresentationHooks::install(hooks);
  }
  // The installed lambda points into this fixture and must not outlive it.
  void TearDown() override { PresentationHooks::install({}); }

  std::vector<std::string> scenes;
};

TEST_F(ErrorDiagnosticText, AppendsTheCodeLineInTheLabelsLanguage) {
  const auto failure = std::make_exception_ptr(StateError("chain proxy subscriptions produced no nodes"));
  // The last label is "诊断码" with a trailing space and expects the English line: labels are
  // compared exactly, without trimming.
  const struct {
    const char* label;
    const char* prefix;
  } cases[] = {{"Diagnostic code", "\nDiagnostic code: "}, {"诊断码", "\n诊断码："}, {"关联ID", "\n诊断码："},
               {"诊断码 ", "\nDiagnostic code: "}};
  for (const auto& c : cases) {
    const std::string text = formatErrorWithDiagnostic(failure, "chain-proxy-load", "个人节点暂时拉取失败", c.label);
    ASSERT_EQ(text.rfind("个人节点暂时拉取失败", 0), 0u) << c.label;
    // find gives the first hit, so the prefix must begin exactly where the message ends.
    EXPECT_EQ(text.find(c.prefix), std::string("个人节点暂时拉取失败").size()) << c.label;
    EXPECT_TRUE(extractDiagnosticCode(text)) << text;
  }
  // One record per row, four in all, each under the scene because no stage is passed.
  EXPECT_EQ(scenes, std::vector<std::string>(4, "chain-proxy-load"));
  // An empty message still gets its line.
  EXPECT_EQ(formatErrorWithDiagnostic(failure, "s", "", "Diagnostic code").rfind("\nDiagnostic code: ", 0), 0u);
}

TEST_F(ErrorDiagnosticText, AMessageWithACodeIsLeftAloneAndNothingIsRecorded) {
  const auto failure = std::make_exception_ptr(StateError("x"));
  const std::string coded = formatErrorWithDiagnostic(failure, "chain-proxy-select", "Unable to save.", "Diagnostic code");
  // Drops the record made while building the coded text, so the vector shows only what the next
  // call does.
  scenes.clear();
  // The label asks for Chinese while the text holds an English line; the text still comes back
  // unchanged.
  EXPECT_EQ(formatErrorWithDiagnostic(failure, "chain-proxy-select", coded, "诊断码"), coded);
  EXPECT_TRUE(scenes.empty());
}

TEST_F(ErrorDiagnosticText, ANamedStageReplacesTheScene) {
  const auto failure = std::make_exception_ptr(StateError("x"));
  (void)formatErrorWithDiagnostic(failure, "桌面扫码登录", "m", "诊断码", std::string("desktop-qr-login"));
  (void)formatErrorWithDiagnostic(failure, "profile-load", "m", "诊断码", std::string());
  // The first call is recorded under its stage, the second under its scene because its stage is
  // empty.
  EXPECT_EQ(scenes, (std::vector<std::string>{"desktop-qr-login", "profile-load"}));
}

class DiagnosticErrorTextTest : public testing::Test {
 protected:
  void SetUp() override {
    PresentationHooks hooks;
    hooks.errorJournalAppend = [this](const std::string& tag, const std::string&) { recorded.push_back(tag); };
    PresentationHooks::install(hooks);
  }
  void TearDown() override { PresentationHooks::install({}); }

  std::vector<std::string> recorded;
};

TEST_F(DiagnosticErrorTextTest, AppendsTheCodeLineOfTheFailureInTheLabelsLanguage) {
  const auto failure = std::make_exception_ptr(
      EncryptedHttpException({.message = "wrong password", .code = 4001, .isBusinessError = true}));
  // The id is attached to the exception object itself, so the rows below all show it in their code
  // line.
  attachRequestIdToError(failure, {"0123456789abcdef", RidOrigin::sent});
  struct Case {
    const char* name;
    std::string message, label;
    std::optional<std::string> stage;
    std::string expected, context;
  };
  // Expected texts are written out whole, so a change in separator, colon or id grouping fails
  // here.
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
    // Keeps the comparison below to the one record this row makes.
    recorded.clear();
    EXPECT_EQ(formatErrorWithDiagnostic(failure, "change-password", c.message, c.label, c.stage), c.expected) << c.name;
    EXPECT_EQ(recorded, std::vector<std::string>{c.context}) << c.name;
  }
}

TEST_F(DiagnosticErrorTextTest, AMessageThatCarriesACodeComesBackUnrecorded) {
  const auto failure = std::make_exception_ptr(std::runtime_error("disk full"));
  for (const std::string message : {"Save failed\nDiagnostic code: KQ-C101", "保存失败\n诊断码：KQ-C101",
                                    "Save failed\nTrace ID: abc-1"}) {
    EXPECT_EQ(formatErrorWithDiagnostic(failure, "theme-colors-save", message, "Diagnostic code"), message);
  }
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
}  // namespace kq
