/*
 * Follows a connect failure from the process-wide record to the `cs.open` call that a starting
 * chat sends, using a fake panel and a page made of stubs. The failure is recorded first, the
 * screen state is booted, and the recorded call is then searched for pieces of the original
 * message.
 */
#include "client/support/wiring/cs_chat_wiring.h"

#include <gtest/gtest.h>

#include "client/connection/core_failure.h"
#include "client/support/testing/cs_chat_fixture.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The process's own last connect failure, recorded as the connect code records the core's message,
// reaches the chat's opening through the production context with its secrets gone.
TEST(CsChatWiring, TheLastConnectFailuresSecretsReachTheOpeningRedacted) {
  LastConnectFailure::instance().record(
      "dial failed token=abcdef123456 https://sub.example.com/api/v1/client/subscribe?token=s3cr3t "
      "mail alice@example.com");
  test::ChatFixture chat;
  chat.openAnswers("s1");
  chat.panel.answers["cs.history"] = [](const Json&) { return Json{{"status", "open"}, {"messages", Json::array()}}; };
  test::FakeClock clock;
  CsChatPage page;
  // None of these stubs does anything; they stand in for the page so that boot can run without a
  // user interface.
  page.rebuild = [] {};
  page.scrollToBottom = [] {};
  page.showSendError = [](std::exception_ptr) {};
  page.showSnack = [](std::string) {};
  page.inputText = [] { return std::string(); };
  page.clearInput = [] {};
  page.readClipboardImage = [] { return std::optional<std::string>(); };
  page.pasteClipboardText = [] {};
  page.pickImageFile = []() -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
  page.clearImageMemory = [] {};
  page.chineseUi = [] { return false; };
  CsChatContext context;
  context.loginGeneration = [&chat] { return chat.login; };
  // The only part taken from production, as it is the one under test; the rest of the context is
  // set by hand.
  context.lastConnectFailure = productionCsChatContext().lastConnectFailure;
  context.platform = "linux";
  auto state = std::make_shared<CsChatScreenState>(chat.service, clock, std::move(context), std::move(page),
                                                   std::nullopt);
  test::waitFor(state->boot());
  state->dispose();

  const std::vector<Json> opens = chat.panel.callsOf("cs.open");
  ASSERT_EQ(opens.size(), 1u);
  const Json& diag = opens[0]["diag_context"];
  // Guards the search below, which would also pass if no message had been sent at all.
  ASSERT_TRUE(diag.contains("last_error_message")) << opens[0].dump();
  EXPECT_EQ(diag["connection_status"], "disconnected");
  // The whole call is searched, not just the message field, so a secret copied into another field
  // would be found as well.
  const std::string sent = opens[0].dump();
  for (const char* canary : {"abcdef123456", "s3cr3t", "alice@example.com", "sub.example.com/api"})
    EXPECT_EQ(sent.find(canary), std::string::npos) << canary << " in " << sent;
}

}  // namespace
}  // namespace kq
