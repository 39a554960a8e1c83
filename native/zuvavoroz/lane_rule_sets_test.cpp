/*
 * Tests LaneRuleSets alone, with a recording function in place of the engine. Each test opens
 * session 7, writes set files to a folder of its own, queues reloads and waits through settled()
 * before it looks at the status or at what was installed. That wait matters, because the worker
 * fills installed_ on another thread. The cases cover session start with fallback, file reloads
 * with each kind of failure, and inline reloads.
 */
#include "native/zuvavoroz/lane_rule_sets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// One line with a port and one without, so both kinds of key in domainsByPorts are covered.
const std::string kRules = "lrb1\nexact\tdl.example.com\t443\nsuffix\tcdn.example.net\t\n";
// A valid set whose digest differs from that of kRules; it also serves as a wrong digest for the
// first file.
const std::string kOther = "lrb1\nexact\tother.example.com\t80\n";

class LaneRuleSetsTest : public ::testing::Test {
 protected:
  LaneRuleSetsTest() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/lane-rule-sets-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~LaneRuleSetsTest() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  // The optional is dereferenced unchecked, so the name has to be one of the two lane sets.
  json status(const std::string& name = kLaneRuleSetName) { return json::parse(*sets_.status(name)); }
  // The status once the worker is done with the last reload.
  json settled(const std::string& name = kLaneRuleSetName) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(2ms)) {
      json s = status(name);
      if (s["state"] != "pending" && s["state"] != "building") return s;
    }
    // After 10 s the unfinished status is returned, and the caller's expectation fails on it.
    return status(name);
  }
  json fileSource(const std::string& path, const std::string& sha) {
    return {{"file", {{"path", path}, {"raw_sha256", sha}}}};
  }

  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, LaneSetEntries>> installed_;
  std::string installError_;
  // Declared last on purpose: the worker starts after the members its installer uses exist, and is
  // joined before they are destroyed.
  LaneRuleSets sets_{[this](std::uint64_t session, const std::string& name, const LaneSetEntries& entries) {
    std::lock_guard lock(mutex_);
    // Runs on the worker; a job carrying another session number would be reported here.
    EXPECT_EQ(session, 7u);
    installed_.emplace_back(name, entries);
    // Empty means success. The call is recorded beforehand, so a refused set counts in installed_
    // as well.
    return installError_;
  }};
};

TEST_F(LaneRuleSetsTest, ASessionStartsFromItsFilesOrTheirFallbackAndEmptyOtherwise) {
  const std::string path = file("rules.lrb", kRules);
  const json fallback = json::parse(R"([{"domain":"fb.example","match_kind":"exact","ports":[443]}])");
  auto entries = sets_.startSession(7, json::array({{{"name", "lane-dl"}, {"source", fileSource(path, sha256(kRules))}}}));
  // An exact rule comes out with the prefix "full:" and a suffix rule with "domain:", grouped
  // under their port text; no port gives the empty key.
  EXPECT_EQ(entries[kLaneRuleSetName].domainsByPorts.at("443"), std::vector<std::string>{"full:dl.example.com"});
  EXPECT_EQ(entries[kLaneRuleSetName].domainsByPorts.at(""), std::vector<std::string>{"domain:cdn.example.net"});
  EXPECT_TRUE(entries[kLaneIpSetName].ip);
  EXPECT_TRUE(entries[kLaneIpSetName].cidrs.empty());
  EXPECT_EQ(status()["state"], "ready");
  EXPECT_EQ(status()["source"], "file");
  EXPECT_EQ(status()["current_sha"], sha256(kRules));
  // lane-ip was not in the list and has the default status.
  EXPECT_EQ(status(kLaneIpSetName)["source"], "inline");

  // A file that is not what its digest says starts from the fallback rules, the failure shown.
  entries = sets_.startSession(
      7, json::array({{{"name", "lane-dl"}, {"source", fileSource(path, sha256(kOther))}, {"fallback", fallback}}}));
  // kRules fails against the digest of kOther, so fb.example from the fallback replaces
  // dl.example.com.
  EXPECT_EQ(entries[kLaneRuleSetName].domainsByPorts.at("443"), std::vector<std::string>{"full:fb.example"});
  EXPECT_EQ(status()["state"], "failed");
  EXPECT_EQ(status()["last_error"], "sha");
  EXPECT_EQ(status()["target_sha"], sha256(kOther));

  // In turn: an unknown name, a set without a source, a digest of two characters, and an object
  // where a list is expected.
  for (const char* bad : {R"([{"name":"lane-x","source":{"inline":{"rules":[]}}}])", R"([{"name":"lane-dl"}])",
                          R"([{"name":"lane-dl","source":{"file":{"path":"/x","raw_sha256":"ab"}}}])", R"({})"}) {
    EXPECT_THROW(sets_.startSession(7, json::parse(bad)), LaneSetFormatError) << bad;
  }
  EXPECT_EQ(sets_.status("lane-x"), std::nullopt);
}

TEST_F(LaneRuleSetsTest, AReloadIsQueuedAndInstalledOrFailsKeepingTheSetInForce) {
  std::string error;
  // The arguments are well formed, so the call gets as far as the session check and returns -2
  // rather than -1.
  EXPECT_EQ(sets_.reloadFile(kLaneRuleSetName, "/x", std::string(64, 'a'), "", error), -2) << "no session runs";
  sets_.startSession(7, json::array());
  // With a session running, each of the next three calls has one fault: the name, the digest, and
  // options that are not JSON. They are refused at once and queue nothing.
  EXPECT_EQ(sets_.reloadFile("lane-x", "/x", std::string(64, 'a'), "", error), -1);
  EXPECT_EQ(sets_.reloadFile(kLaneRuleSetName, "/x", "ABC", "", error), -1);
  EXPECT_EQ(sets_.reloadFile(kLaneRuleSetName, "/x", std::string(64, 'a'), "[", error), -1);

  const std::string path = file("rules.lrb", kRules);
  ASSERT_EQ(sets_.reloadFile(kLaneRuleSetName, path, sha256(kRules), R"({"engine_bytes":4096})", error), 0) << error;
  json ready = settled();
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["source"], "file");
  EXPECT_EQ(ready["current_sha"], sha256(kRules));
  // The target digest is dropped on success; it is shown only while a reload is pending or has
  // failed.
  EXPECT_FALSE(ready.contains("target_sha"));
  EXPECT_GT(ready["engine_bytes"].get<int>(), 0);
  // Exactly one, so the refused calls above did not reach the installer.
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0].second.domainsByPorts.at("443"), std::vector<std::string>{"full:dl.example.com"});

  // error and reason are what the status must show, while installError is fed to the installer to
  // make it refuse.
  struct Case {
    const char* name;
    std::string path, sha, options, error, reason;
    std::string installError;
  };
  // Its own digest is passed along with it, so the digest check succeeds and the failure comes
  // from the parser.
  const std::string corrupt = "lrb1\nexact\tBAD\t443\n";
  const std::vector<Case> failures{
      {"digest differs", path, sha256(kOther), "{}", "sha", "", ""},
      {"file missing", (dir_ / "absent.lrb").string(), sha256(kRules), "{}", "format", "open_failed", ""},
      {"a folder", dir_.string(), sha256(kRules), "{}", "format", "open_failed", ""},
      {"not the format", file("corrupt.lrb", corrupt), sha256(corrupt), "{}", "format", "", ""},
      {"over its engine budget", path, sha256(kRules), R"({"engine_bytes":10})", "budget", "", ""},
      {"refused by the engine", file("other.lrb", kOther), sha256(kOther), "{}", "engine", "", "no"},
  };
  for (const Case& c : failures) {
    // Set before the reload is queued and after the previous one has settled, so the worker is not
    // reading it at this moment.
    installError_ = c.installError;
    ASSERT_EQ(sets_.reloadFile(kLaneRuleSetName, c.path, c.sha, c.options, error), 0) << c.name;
    const json failed = settled();
    EXPECT_EQ(failed["state"], "failed") << c.name;
    EXPECT_EQ(failed["last_error"], c.error) << c.name;
    // The key is left out when there is no reason, hence the empty default.
    EXPECT_EQ(failed.value("last_error_reason", ""), c.reason) << c.name;
    EXPECT_EQ(failed["target_sha"], c.sha) << c.name;
    // kRules was installed before the loop, and its digest must survive each of the six failures.
    EXPECT_EQ(failed["current_sha"], sha256(kRules)) << c.name << ": the set in force stays";
  }
  // One from the successful reload and one from the refused set; the other five cases failed while
  // loading.
  EXPECT_EQ(installed_.size(), 2u) << "only the engine's refusal got as far as the engine";
}

// Bad inline rules are accepted into the queue and fail only in the status, unlike the bad
// arguments of a file reload.
TEST_F(LaneRuleSetsTest, InlineReloadsEmptyTheIpSetOrGiveTheRules) {
  sets_.startSession(7, json::array());
  std::string error;
  ASSERT_EQ(sets_.reloadInline(kLaneIpSetName, "[]", error), 0);
  EXPECT_EQ(settled(kLaneIpSetName)["state"], "ready");
  ASSERT_EQ(sets_.reloadInline(kLaneRuleSetName, R"([{"domain":"a.example","match_kind":"exact","ports":[80]}])", error), 0);
  EXPECT_EQ(settled()["source"], "inline");
  // settled() was awaited between the two reloads, so index 0 is the IP set and index 1 the rules.
  ASSERT_EQ(installed_.size(), 2u);
  EXPECT_EQ(installed_[1].second.domainsByPorts.at("80"), std::vector<std::string>{"full:a.example"});
  // The first text is not JSON; the second is, but its rule has only a domain. Both end as
  // "format".
  for (const char* bad : {"[", R"([{"domain":"a.example"}])"}) {
    ASSERT_EQ(sets_.reloadInline(kLaneRuleSetName, bad, error), 0);
    EXPECT_EQ(settled()["last_error"], "format") << bad;
  }
  // Address ranges cannot be given inline: lane-ip takes the empty list alone.
  ASSERT_EQ(sets_.reloadInline(kLaneIpSetName, R"(["10.0.0.0/8"])", error), 0);
  EXPECT_EQ(settled(kLaneIpSetName)["last_error"], "format");
  // A session that ended takes no more reloads.
  sets_.endSession();
  EXPECT_EQ(sets_.reloadInline(kLaneIpSetName, "[]", error), -2);
}

}  // namespace
}  // namespace zuv
