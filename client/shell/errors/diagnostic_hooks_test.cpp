#include "client/shell/errors/diagnostic_hooks.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/present_error.h"
#include "client/telemetry/diag_ring_log.h"

namespace kq {
namespace {

using Names = std::vector<std::string>;

std::exception_ptr failure(std::string text) { return std::make_exception_ptr(std::runtime_error(std::move(text))); }

class DiagnosticHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks.install(
        trail, "https://api.built-in.test",
        [this](const std::string& tag, const std::string& line) { journal.emplace_back(tag, line); },
        [this](const std::string&, const std::string&, const std::string&, const std::string& detail,
               const std::optional<nlohmann::ordered_json>& fields) {
          events.push_back(detail + (fields ? " " + fields->dump() : std::string()));
        });
  }
  void TearDown() override {
    PresentationHooks::install({});
    DiagTrail::install(nullptr);
  }

  DiagRingLog trail{[] { return std::map<std::string, std::string>{{"app_version", "1.2.52"}, {"build", "862"}}; }};
  DiagnosticHooks hooks;
  std::vector<std::pair<std::string, std::string>> journal;
  std::vector<std::string> events;
};

TEST_F(DiagnosticHooksTest, PresentedErrorsAreTrailedAndApiHostsNeverShown) {
  hooks.setApiBaseUrlsProvider([] { return Names{"https://api.built-in.test/v2", "https://relay.airport.test"}; });
  // URLs go whole; a bare API host shows as its alias, its port masked.
  const auto shown = presentError(
      failure("GET https://relay.airport.test/x and https://api.built-in.test failed; relay.airport.test:8443 reset"),
      "settings");
  EXPECT_EQ(shown.details.find("airport.test"), std::string::npos) << shown.details;
  EXPECT_EQ(shown.details.find("built-in.test"), std::string::npos) << shown.details;
  EXPECT_NE(shown.details.find("入口: mw#1"), std::string::npos) << shown.details;
  EXPECT_NE(shown.details.find("详情: GET <url-redacted> and <url-redacted> failed; mw#2:<port> reset"),
            std::string::npos)
      << shown.details;

  const auto records = trail.errorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["context"], "settings");
  EXPECT_EQ(records[0]["rid"], shown.rid);
  EXPECT_EQ(records[0]["visible"], true);
  EXPECT_EQ(records[0]["app_version"], "1.2.52");

  // The journal line names the trace and the code, never the redacted detail's hosts.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].first, "settings");
  EXPECT_TRUE(journal[0].second.starts_with("trace_id=")) << journal[0].second;
  EXPECT_NE(journal[0].second.find(" rid=" + shown.rid + " "), std::string::npos) << journal[0].second;
  EXPECT_EQ(journal[0].second.find("airport.test"), std::string::npos) << journal[0].second;
}

TEST_F(DiagnosticHooksTest, NamesComeFromTheRegisteredProvidersAndAFailingOneAnswersNone) {
  const auto failing = [] () -> Names { throw std::runtime_error("the node list is not loaded"); };
  struct Case {
    std::function<Names()> nodes, subscriptions, urls;
    std::string in, out;
  } cases[] = {
      {{}, {}, {}, "\xE2\x80\x9CHK 01\xE2\x80\x9D and 'ads'", "\xE2\x80\x9CHK 01\xE2\x80\x9D and 'ads'"},
      {[] { return Names{"JP", "HK 01"}; }, [] { return Names{"ads"}; }, {},
       "\xE2\x80\x9CHK 01\xE2\x80\x9D and 'ads'", "\xE2\x80\x9Cnode#2\xE2\x80\x9D and 'sub#1'"},
      {failing, [] { return Names{"ads"}; }, failing, "\xE2\x80\x9CHK 01\xE2\x80\x9D and 'ads'",
       "\xE2\x80\x9CHK 01\xE2\x80\x9D and 'sub#1'"},
  };
  for (const auto& c : cases) {
    hooks.setNodeNamesProvider(c.nodes);
    hooks.setSubscriptionNamesProvider(c.subscriptions);
    hooks.setApiBaseUrlsProvider(c.urls);
    EXPECT_EQ(redactNamesInText(c.in), c.out) << c.in;
    EXPECT_EQ(hooks.apiBaseUrls(), Names{"https://api.built-in.test"}) << "the built-in endpoint stays first";
    EXPECT_NE(presentError(failure("api.built-in.test down")).details.find("详情: mw#1 down"), std::string::npos);
  }
}

// E-mails, tokens and URLs in a failure's text reach none of what a presented error leaves behind:
// its details, its journal line, its operational event.
TEST_F(DiagnosticHooksTest, PresentedErrorsShowNoAddressTokenOrUrl) {
  const auto shown = presentError(
      failure("sign-in of alice.wong@mail.example.com failed: Authorization: Bearer eyJhbGciOi.c2VjcmV0.sig at "
              "https://files.example.org/u?token=s3cr3t-value"),
      "auth-login");
  ASSERT_EQ(journal.size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  for (const std::string& text : {shown.details, journal[0].second, events[0]}) {
    for (const char* secret : {"alice.wong", "mail.example.com", "eyJhbGciOi", "c2VjcmV0", "files.example.org", "s3cr3t"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_NE(text.find("<email-redacted> failed: Authorization: <redacted> <redacted> at <url-redacted>"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace kq
