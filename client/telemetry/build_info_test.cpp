/*
 * Checks the build-info map from a valid sample that single tests then spoil one field at a time.
 * The cases cover key order, case folding, rejected values, failing readers, the cut of a long
 * system version and the merge into event data. The sample's readers are plain lambdas, so no real
 * core or system query is involved.
 */
#include "client/telemetry/build_info.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kq {
namespace {

// Every field here passes its check, and the commit, hash and channel hold upper-case letters on
// purpose so that the folding shows in the result. Tests that change one field rely on the rest
// staying valid.
BuildInfoSources sample() {
  BuildInfoSources s;
  s.appVersion = "1.2.52";
  s.buildNumber = "862";
  s.buildCommit = "ABC1234";
  s.coreHash = std::string(64, 'F');
  s.channel = "AppStore";
  s.platform = "linux";
  s.coreVersion = [] { return std::optional<std::string>("25.1.30"); };
  s.osVersion = [] { return std::optional<std::string>("Debian GNU/Linux 12 Build 6.1.0"); };
  return s;
}

std::optional<std::string> valueOf(const BuildInfoMap& info, const std::string& key) {
  for (const auto& [k, v] : info)
    if (k == key) return v;
  return std::nullopt;
}

TEST(BuildInfo, KeepsValidValuesInWireOrderAndLowerCasesHexAndChannel) {
  const auto info = collectBuildInfo(sample());
  const BuildInfoMap expected{{"app_version", "1.2.52"}, {"build", "862"},   {"build_commit", "abc1234"},
                           {"core_version", "25.1.30"}, {"core_hash", std::string(64, 'f')},
                           {"platform", "linux"},       {"os_version", "Debian GNU/Linux 12 Build 6.1.0"},
                           {"channel", "appstore"}};
  EXPECT_EQ(info, expected);
}

TEST(BuildInfo, LeavesOutWhatFailsItsPatternOrItsReader) {
  struct Case {
    const char* name;
    void (*change)(BuildInfoSources&);
    const char* missing;
  };
  // Each row names the one change it makes and the key that must vanish because of it. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"empty commit", [](BuildInfoSources& s) { s.buildCommit.clear(); }, "build_commit"},
      {"non-hex commit", [](BuildInfoSources& s) { s.buildCommit = "zzzzzzz"; }, "build_commit"},
      {"short core hash", [](BuildInfoSources& s) { s.coreHash = "abcd"; }, "core_hash"},
      {"core not loaded", [](BuildInfoSources& s) { s.coreVersion = [] { return std::optional<std::string>(); }; },
       "core_version"},
      {"core reader throws",
       [](BuildInfoSources& s) { s.coreVersion = []() -> std::optional<std::string> { throw std::runtime_error("x"); }; },
       "core_version"},
      {"version with a space", [](BuildInfoSources& s) { s.appVersion = "1.2 beta"; }, "app_version"},
      {"os reader throws",
       [](BuildInfoSources& s) { s.osVersion = []() -> std::optional<std::string> { throw std::runtime_error("x"); }; },
       "os_version"},
      {"empty os", [](BuildInfoSources& s) { s.osVersion = [] { return std::optional<std::string>(""); }; },
       "os_version"},
      {"channel with digits", [](BuildInfoSources& s) { s.channel = "beta2"; }, "channel"},
  };
  for (const auto& c : cases) {
    auto s = sample();
    c.change(s);
    const auto info = collectBuildInfo(s);
    EXPECT_FALSE(valueOf(info, c.missing)) << c.name;
    // Platform is added after the version, commit and core entries, so finding it shows that a
    // rejected value or a throwing reader did not end the collection early.
    EXPECT_EQ(valueOf(info, "platform"), "linux") << c.name;
  }
}

TEST(BuildInfo, LongOsVersionIsCutToItsFirst96Characters) {
  auto s = sample();
  const std::string os = std::string(119, 'a') + "\xC3\xA9";  // 120 characters, the last two bytes long
  s.osVersion = [os] { return std::optional<std::string>(os); };
  EXPECT_EQ(valueOf(collectBuildInfo(s), "os_version"), std::string(96, 'a'));
  // This text has 97 characters in 99 bytes. The cut keeps 95 letters and the first two-byte
  // character, 97 bytes in all; a cut at 96 bytes would have split that character and failed the
  // test.
  const std::string wide = std::string(95, 'a') + "\xC3\xA9\xC3\xA9";
  s.osVersion = [wide] { return std::optional<std::string>(wide); };
  EXPECT_EQ(valueOf(collectBuildInfo(s), "os_version"), std::string(95, 'a') + "\xC3\xA9");
}

TEST(BuildInfo, WithBuildInfoAddsOnlyMissingKeys) {
  const auto info = collectBuildInfo(sample());
  const auto out = withBuildInfo({{"platform", "custom"}, {"host", "h"}}, info);
  EXPECT_EQ(out["platform"], "custom");
  EXPECT_EQ(out["host"], "h");
  EXPECT_EQ(out["app_version"], "1.2.52");
  // A null pointer becomes JSON null, which the merge treats as an empty object, so the result
  // holds the build keys and nothing else.
  EXPECT_EQ(withBuildInfo(nullptr, info).size(), info.size());
}

// The expected word ties this test to a Linux build; on another platform it has to change with the
// platform name.
TEST(BuildInfo, ThisBuildNamesThisPlatform) {
  EXPECT_EQ(BuildInfoSources::ofThisBuild().platform, "linux");
}

}  // namespace
}  // namespace kq
