/*
 * Checks the status block, the brand's accessibility label and the flags derived from the shell's
 * status. Most cases are table rows that describe a status by a string of flag letters, which the
 * status helper turns into a record. The texts are compared with the real English and Chinese
 * localizations, so a changed translation fails here too.
 */
#include "client/connection/home_status.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

const AppLocalizations& en() { return AppLocalizations::of(AppLocale::parse("en")); }

// Sets the flags directly, without HomeConnectionStatus::of, so a row can hold pairs that function
// does not produce, such as disconnecting with connected. Letter order does not matter.
HomeConnectionStatus status(const char* flags, std::string message = {}) {
  HomeConnectionStatus s;
  const std::string f(flags);
  s.connected = f.find('C') != std::string::npos;
  s.busy = f.find('B') != std::string::npos;
  s.disconnecting = f.find('D') != std::string::npos;
  s.error = f.find('E') != std::string::npos;
  s.cleanupPending = f.find('P') != std::string::npos;
  s.statusMessage = std::move(message);
  return s;
}

// Flags: C connected, B busy, D disconnecting, E error, P cleanup pending.
TEST(HomeStatusBlock, StatusTextDotAndMessage) {
  // A Chinese code label inside an English message: the code must be found whatever language the
  // screen uses, and the line break must survive.
  const std::string coded = "Connection failed.\n诊断码: KQ-C201";
  // "Connecting..." is dropped as a repeat once its dots are replaced, and three spaces trim to
  // nothing. The messages of the "C" and "BC" rows are hidden because the status is connected.
  const struct {
    const char* flags;
    std::string message;
    const char* text;
    HomeTone dot;
    HomeTone textTone;
    std::optional<std::string> shown;
    int lines;
    bool code;
  } cases[] = {
      {"", "", "Disconnected", HomeTone::tertiaryText, HomeTone::primaryText, std::nullopt, 4, false},
      {"D", "", "Disconnect…", HomeTone::progress, HomeTone::primaryText, std::nullopt, 4, false},
      {"DP", "Cleanup pending", "Disconnect…", HomeTone::warning, HomeTone::primaryText, "Cleanup pending", 4, false},
      {"DC", "", "Disconnect…", HomeTone::progress, HomeTone::primaryText, std::nullopt, 4, false},
      {"B", "Connecting...", "Connecting…", HomeTone::progress, HomeTone::primaryText, std::nullopt, 4, false},
      {"B", "  Preparing...  ", "Connecting…", HomeTone::progress, HomeTone::primaryText, "Preparing…", 4, false},
      {"BC", "Switching", "Connecting…", HomeTone::success, HomeTone::primaryText, std::nullopt, 4, false},
      {"C", "Anything at all", "Connected", HomeTone::success, HomeTone::primaryText, std::nullopt, 4, false},
      {"E", "Node refused", "Error", HomeTone::danger, HomeTone::danger, "Node refused", 4, false},
      {"E", coded, "Error", HomeTone::danger, HomeTone::danger, coded, 6, true},
      {"", "   ", "Disconnected", HomeTone::tertiaryText, HomeTone::primaryText, std::nullopt, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " / " + c.message);
    const HomeStatusPresentation p = HomeStatusPresentation::of(status(c.flags, c.message), en());
    EXPECT_EQ(p.statusText, c.text);
    EXPECT_EQ(p.dotTone, c.dot);
    EXPECT_EQ(p.textTone, c.textTone);
    EXPECT_EQ(p.message, c.shown);
    // The line limit and the message tone matter only with a message, so rows without one skip
    // them.
    if (p.message) {
      EXPECT_EQ(p.messageMaxLines, c.lines);
      // The error rows of this table carry no other flag, so comparing the whole string is enough.
      EXPECT_EQ(p.messageTone, std::string(c.flags) == "E" ? HomeTone::danger : HomeTone::secondaryText);
    }
    EXPECT_EQ(p.diagnosticCode.has_value(), c.code);
  }
}

TEST(HomeStatusBlock, CopyOffersTheCodeOfTheMessage) {
  const HomeStatusPresentation p =
      HomeStatusPresentation::of(status("E", "Timed out.\nDiagnostic code: KQ-C207 · rid abc"), en());
  ASSERT_TRUE(p.diagnosticCode);
  // rfind from position 0 is a prefix test. What may follow the code is left open, since
  // mappedErrorText supplies it.
  EXPECT_EQ(p.copyText.rfind("KQ-C207", 0), 0u) << p.copyText;
}

TEST(HomeStatusBlock, ChineseTexts) {
  const AppLocalizations& zh = AppLocalizations::of(AppLocale::parse("zh"));
  EXPECT_EQ(HomeStatusPresentation::of(status(""), zh).statusText, "未连接");
  EXPECT_EQ(HomeStatusPresentation::of(status("B"), zh).statusText, "连接中…");
  // The translated word has the ellipsis added by the code, as in English.
  EXPECT_EQ(HomeStatusPresentation::of(status("D"), zh).statusText, "断开…");
}

TEST(SidebarBrand, ServiceStatusLabelSaysConnectedDuringASwitch) {
  // "B" keeps its three dots because the label uses the localized text unchanged, while "DC" ends
  // in the single character that the label code appends.
  const struct {
    const char* flags;
    const char* label;
  } cases[] = {
      {"", "bramo. Service Status: Disconnected"},  {"BC", "bramo. Service Status: Connected"},
      {"B", "bramo. Service Status: Connecting..."}, {"DC", "bramo. Service Status: Disconnect…"},
      {"E", "bramo. Service Status: Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidebarServiceStatusLabel("bramo", status(c.flags), en()), c.label) << c.flags;
}

TEST(HomeConnectionStatus, BusyFromTheShellState) {
  // Connecting is busy even without an operation, connected needs one to be busy, and
  // disconnecting is not busy even with one.
  const struct {
    ShellStatus shell;
    bool operation;
    bool busy, connected, disconnecting, error;
  } cases[] = {
      {ShellStatus::connecting, false, true, false, false, false},
      {ShellStatus::connected, true, true, true, false, false},
      {ShellStatus::connected, false, false, true, false, false},
      {ShellStatus::disconnecting, true, false, false, true, false},
      {ShellStatus::error, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const HomeConnectionStatus s = HomeConnectionStatus::of(c.shell, c.operation, false, "");
    EXPECT_EQ(s.busy, c.busy);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(s.disconnecting, c.disconnecting);
    EXPECT_EQ(s.error, c.error);
  }
}

}  // namespace
}  // namespace kq
