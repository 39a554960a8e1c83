/*
 * Tests the update check from its plain functions up to the whole service. Two tables feed version
 * texts and panel answers straight to the parsing functions. The fixture then runs the service on
 * fake sources: calls to the panel land in `sent`, log lines in `lines`, and the skip time goes to
 * a preferences file in a temporary directory.
 */
#include "client/support/update_check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(UpdateVersionCode, ReadsTheLeadingThreeNumbersWithinTheirRanges) {
  // 1.2.52 has the same code as the default, so only the `code` column tells a parsed version from
  // a fallback. 999.99.99 is the largest version accepted, and the rows with 1000 or 100 in one
  // place are each one step past a limit.
  const struct {
    const char* version;
    std::optional<int> code;
    int orDefault;
  } cases[] = {
      {"1.2.52", 10252, 10252},          {"1.2.52+862", 10252, 10252}, {"2.0.1-beta.3", 20001, 20001},
      {"10.0.0", 100000, 100000},        {"999.99.99", 9999999, 9999999}, {"1000.0.0", std::nullopt, 10252},
      {"1.100.0", std::nullopt, 10252},  {"1.2.100", std::nullopt, 10252}, {"1.2", std::nullopt, 10252},
      {"v1.2.3", std::nullopt, 10252},   {"", std::nullopt, 10252},       {"1.2.x", std::nullopt, 10252},
      {"99999999999.0.0", std::nullopt, 10252},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(parseVersionCode(row.version), row.code) << row.version;
    EXPECT_EQ(versionCodeOrDefault(row.version), row.orDefault) << row.version;
  }
}

TEST(UpdateCheckResult, KeepsOnlyAllowedLinksAndOffersAnUpdateOnlyWithOne) {
  const auto allowed = [](const std::string& url) { return url.rfind("https://download.example.test/", 0) == 0; };
  // Four entries of which two survive: an allowed link, a refused host, an entry that is not a
  // map, and an allowed link without a name.
  const Json links = Json::array({{{"name", "Installer"}, {"url", "https://download.example.test/a.deb"}},
                                  {{"name", "Elsewhere"}, {"url", "https://evil.example.test/a.deb"}},
                                  "not a map",
                                  {{"url", "https://download.example.test/b.deb"}}});
  // `latest_version` is a number here on purpose, to show that it comes out as the text "20001".
  // `version_code` is not read at all.
  const UpdateCheckResult offered = updateCheckResultOf(
      {{"has_update", true}, {"force_update", true}, {"latest_version", 20001}, {"release_notes", "Fixes"},
       {"download_urls", links}, {"version_code", "20001"}},
      allowed);
  EXPECT_TRUE(offered.hasUpdate);
  EXPECT_TRUE(offered.forceUpdate);
  EXPECT_EQ(offered.latestVersion, "20001");
  EXPECT_EQ(offered.releaseNotes, "Fixes");
  // Stops the test here on a wrong size, since the lines below index the list.
  ASSERT_EQ(offered.downloadUrls.size(), 2u);
  EXPECT_EQ(offered.downloadUrls[0].name, "Installer");
  EXPECT_EQ(offered.downloadUrls[1].name, "");
  EXPECT_EQ(offered.downloadUrls[1].url, "https://download.example.test/b.deb");

  // Each row breaks one condition. The word "true" as text does not count as a set flag, and a
  // single link object in place of a list counts as no links.
  const struct {
    const char* what;
    Json data;
    bool hasUpdate;
    bool force;
  } cases[] = {
      {"every link refused", {{"has_update", true}, {"force_update", true}, {"download_urls", {links[1]}}}, false, false},
      {"has_update as text", {{"has_update", "true"}, {"download_urls", links}}, false, false},
      {"force_update as text", {{"has_update", true}, {"force_update", "true"}, {"download_urls", links}}, true, false},
      {"no links at all", {{"has_update", true}}, false, false},
      {"links not a list", {{"has_update", true}, {"download_urls", links[0]}}, false, false},
      {"not a map", Json::array(), false, false},
  };
  for (const auto& row : cases) {
    const UpdateCheckResult result = updateCheckResultOf(row.data, allowed);
    EXPECT_EQ(result.hasUpdate, row.hasUpdate) << row.what;
    EXPECT_EQ(result.forceUpdate, row.force) << row.what;
  }
}

class PanelUpdateServiceTest : public ::testing::Test {
 protected:
  // A null `answer` plays a failed connection, while an empty object plays a panel that answers
  // without offering an update.
  PanelUpdateServiceParts parts(Json answer) {
    PanelUpdateServiceParts p;
    // The lambda is a coroutine and reads `answer` through its closure, so the parts holding it
    // must live until the task ends. The service keeps them for that long.
    p.query = [this, answer](std::string action, Json params) -> QCoro::Task<Json> {
      sent.push_back({{"action", action}, {"params", params}});
      // Thrown after the call has been recorded, so a failed request still shows up in `sent`.
      if (answer.is_null()) throw SocketException("connection refused");
      co_return answer;
    };
    p.appVersion = []() -> QCoro::Task<std::string> { co_return std::string("1.4.7+120"); };
    // Holds brackets and quotes so that the test can see them removed from the text that is sent.
    p.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm) \"x\""); };
    p.allowedLink = [](const std::string& url) { return url == "https://download.example.test/k.deb"; };
    p.prefs = &prefs;
    p.log = [this](std::string_view line) { lines.emplace_back(line); };
    return p;
  }

  // Declared before `prefs`, whose initializer takes its path from it; the store is then also
  // destroyed before the directory.
  test::TempDir dir;
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  std::vector<Json> sent;
  std::vector<std::string> lines;
};

// The fixture's version 1.4.7+120 gives 1 * 10000 + 4 * 100 + 7 = 10407. The parameters are
// compared as dumped text, and because the JSON type keeps insertion order, this fixes the order
// of the keys too.
TEST_F(PanelUpdateServiceTest, SendsThePlatformVersionCodeAndOsTextAndLogsTheResult) {
  PanelUpdateService service(parts({{"has_update", true},
                                    {"latest_version", "1.5.0"},
                                    {"download_urls", {{{"name", "Debian"}, {"url", "https://download.example.test/k.deb"}}}}}));
  const std::optional<UpdateCheckResult> result = test::waitFor(service.checkForUpdate());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->hasUpdate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "app.check_update");
  // Exactly these three keys: the app version itself stays in the log line.
  EXPECT_EQ(sent[0]["params"].dump(),
            R"({"platform":"linux","version_code":10407,"os_version":"Debian GNU/Linux 12 bookworm x"})");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[UpdateService] Checking update: platform=linux, version=1.4.7+120, versionCode=10407, "
                       "os=Debian GNU/Linux 12 bookworm x",
                       "[UpdateService] Result: hasUpdate=true, force=false, latest=1.5.0"}));
}

TEST_F(PanelUpdateServiceTest, AFailedCheckIsLoggedAndPassedOn) {
  PanelUpdateService service(parts(nullptr));
  EXPECT_THROW(test::waitFor(service.checkForUpdate()), SocketException);
  // The first line is written before the query, so it appears even when the query fails; the
  // second reports the failure, and no result line follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("[UpdateService] Check failed: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("connection refused"), std::string::npos) << lines[1];
}

TEST_F(PanelUpdateServiceTest, LaterIsKeptInMillisecondsAcrossAReload) {
  PanelUpdateService service(parts(Json::object()));
  EXPECT_FALSE(service.lastSkipAt());
  // A whole number of milliseconds, so nothing is lost when it is stored and the times can be
  // compared exactly.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'000'123'456));
  service.recordSkip(at);
  EXPECT_EQ(prefs.getInt("update_last_skip_time"), 1'766'000'123'456);
  // A second store on the same file finds the value only if `recordSkip` has already put it on
  // disk.
  PreferencesStore reread(dir.file("shared_preferences.json"));
  PanelUpdateServiceParts again = parts(Json::object());
  // `parts` always points at the fixture's store, so it is replaced to make the service read the
  // reloaded one.
  again.prefs = &reread;
  EXPECT_EQ(PanelUpdateService(std::move(again)).lastSkipAt(), at);
}

}  // namespace
}  // namespace kq
