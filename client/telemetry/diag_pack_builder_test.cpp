/*
 * Drives the pack builder from its pure helpers up to whole builds. The ladder, the field scrub,
 * the log line scrub and the two text checks run on tables of input and expected output. The build
 * tests feed DiagPackBuilder with lambdas in place of real sources and a fake clock, wait for the
 * task, then unpack the gzip bytes and compare the parsed JSON. The name providers sit in
 * process-wide PresentationHooks, so whatever installs its own hooks puts the saved ones back.
 */
#include "client/telemetry/diag_pack_builder.h"

#include <zlib.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/text/sha256_text.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Unpacks in a single inflate call, so the output buffer must hold the whole text at once. It
// allows 40 times the compressed size plus 1024 bytes; a text that compresses better than that
// ends without Z_STREAM_END and fails the expectation.
std::string gunzip(const std::string& gz) {
  z_stream stream{};
  // Adding 16 to the 15 window bits makes zlib expect a gzip header and trailer instead of the
  // zlib wrapper.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(gz.size() * 40 + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Drops the unused zero bytes of the oversized buffer, so that the size can be compared with
  // jsonBytes.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(DiagLadder, CutsLogLinesThenConnectionsThenErrors) {
  DiagLadder ladder;
  // The uncut ladder counts as round 0, so the 21 rounds are 12 log sizes, 4 connection sizes and
  // 5 error sizes.
  std::vector<DiagLadder> rounds{ladder};
  while (ladder.cut()) rounds.push_back(ladder);
  ASSERT_EQ(rounds.size(), 21u);
  // Each cut halves with integer division, as in 125, 62, 31. The log lines go down to 0 before
  // the connections move, the connections stop at 3 and the errors at 6.
  const std::size_t logs[] = {2000, 1000, 500, 250, 125, 62, 31, 15, 7, 3, 1, 0};
  for (std::size_t i = 0; i < std::size(logs); ++i) EXPECT_EQ(rounds[i], (DiagLadder{200, 50, logs[i]})) << i;
  const std::size_t connections[] = {25, 12, 6, 3};
  for (std::size_t i = 0; i < std::size(connections); ++i)
    EXPECT_EQ(rounds[12 + i], (DiagLadder{200, connections[i], 0})) << i;
  const std::size_t errors[] = {100, 50, 25, 12, 6};
  for (std::size_t i = 0; i < std::size(errors); ++i) EXPECT_EQ(rounds[16 + i], (DiagLadder{errors[i], 3, 0})) << i;
  EXPECT_EQ(rounds.back(), (DiagLadder{6, 3, 0}));
}

TEST(DiagPackScrub, FieldsAreKeptOnlyInTheirAllowedShapes) {
  struct Case {
    const char* key;
    json value;
    // A value can be kept in a changed form: "Linux" becomes "linux" and an age of -5 becomes 0.
    std::optional<json> kept;  // none: the key is left out
  };
  // Out-of-range numbers are treated by key: age_s is clamped to 0..2592000 and merged_count to
  // 1000000000, while a build of 1000000000 is dropped, not clamped. Numbers and text aren't
  // converted into each other: the text "12" is refused as an age, and the build "0052" keeps its
  // zeros. A key without a rule, such as free_key, passes unchanged.
  const Case cases[] = {
      {"rid", "00112233445566ff", json("00112233445566ff")},
      {"rid", "00112233445566FF", std::nullopt},
      {"op", "0123456789", json("0123456789")},
      {"op_id", "01234567890", std::nullopt},
      {"platform", "Linux", json("linux")},
      {"platform", "beos", std::nullopt},
      {"network", "unknown", json("unknown")},
      {"network", "home-wifi", std::nullopt},
      {"clock_skew_bucket", "ahead_2m_10m", json("ahead_2m_10m")},
      {"visibility", "hidden", std::nullopt},
      {"ro", "local", json("local")},
      {"stage", "tls_handshake", json("tls_handshake")},
      {"last_reason", "Timed out", std::nullopt},
      {"display_code", "MW-1234", json("MW-1234")},
      {"display_code", "KQ-C12", std::nullopt},
      {"age_s", -5, json(0)},
      {"age_s", 99999999, json(2592000)},
      {"age_s", "12", std::nullopt},
      {"merged_count", 2000000000, json(1000000000)},
      {"build", 52, json(52)},
      {"build", 1000000000, std::nullopt},
      {"build", "0052", json("0052")},
      {"app_version", "1.2.52", json("1.2.52")},
      {"app_version", "1.2.52-beta", std::nullopt},
      {"os_version", "Microsoft Windows 10.0.19045 #1 SMP", json("Microsoft Windows 10.0.19045")},
      {"os_version", "##", std::nullopt},
      {"build_commit", "abc1234", json("abc1234")},
      {"build_commit", "abc123", std::nullopt},
      {"core_hash", std::string(64, 'A'), json(std::string(64, 'A'))},
      {"core_hash", std::string(63, 'a'), std::nullopt},
      {"trigger", "connect_failed", json("connect_failed")},
      {"stage", true, json(true)},  // a boolean passes under any key
      {"free_key", "anything at all", json("anything at all")},
  };
  for (const auto& c : cases) {
    // The field sits in an object inside a list, so the case also needs the scrub to descend
    // through both.
    const json out = DiagPackBuilder::scrubFields(json{{"errors", json::array({json{{c.key, c.value}}})}});
    const json& entry = out["errors"][0];
    if (c.kept)
      EXPECT_EQ(entry.value(c.key, json()), *c.kept) << c.key << " " << c.value.dump();
    else
      EXPECT_FALSE(entry.contains(c.key)) << c.key << " " << c.value.dump() << " -> " << entry.dump();
  }
}

TEST(DiagPackScrub, AStrangeTriggerMovesToCauseAndListsAreCheckedByTheirKey) {
  // The core log must come back untouched because its lines have their own scrub. In "detail" the
  // unlisted trigger text moves to "cause"; in "other" a cause already exists and wins, so the
  // trigger text is lost. List elements follow the rule of the list's key: under "rid" the text
  // "bad" and the number 3 go, under "plain" everything stays.
  const json doc{{"v", 1},
                 {"kind", "kq_diag_pack"},
                 {"core_log", json::array({json{{"m", "kept as is"}}})},
                 {"trigger", json{{"kind", "connect_failed"}}},
                 {"runtime", json{{"detail", json{{"trigger", "user pressed"}}},
                                  {"other", json{{"trigger", "typed"}, {"cause", "already"}}},
                                  {"rid", json::array({"00112233445566ff", "bad", 3})},
                                  {"plain", json::array({"a", 1})}}}};
  const json out = DiagPackBuilder::scrubFields(doc);
  EXPECT_EQ(out["core_log"], doc["core_log"]);
  EXPECT_EQ(out["runtime"]["detail"], (json{{"cause", "user pressed"}}));
  EXPECT_EQ(out["runtime"]["other"], (json{{"cause", "already"}}));
  EXPECT_EQ(out["runtime"]["rid"], json::array({"00112233445566ff"}));
  EXPECT_EQ(out["runtime"]["plain"], json::array({"a", 1}));
}

// Installs fixed node and subscription names for one test. The old hooks are copied in the
// initializer list, before the install, so the destructor can restore them even after a failed
// assertion.
class NodeNames : public ::testing::Test {
 protected:
  NodeNames() : saved_(PresentationHooks::current()) {
    PresentationHooks hooks = saved_;
    // A name's number is its place in this list counted from 1, so "HK" uses up number 1 although
    // it is left standing in the log line. "Tokyo" is a prefix of "Tokyo-Fast": replacing it first
    // would leave "node#3-Fast".
    hooks.nodeNames = [] { return std::vector<std::string>{"HK", "Tokyo-Fast", "Tokyo"}; };
    hooks.subscriptionNames = [] { return std::vector<std::string>{"MyAdList"}; };
    PresentationHooks::install(hooks);
  }
  ~NodeNames() override { PresentationHooks::install(saved_); }

 private:
  PresentationHooks saved_;
};

TEST_F(NodeNames, CoreLogLinesAreScrubbed) {
  struct Case {
    std::string line;
    std::optional<std::string> scrubbed;
  };
  // Eleven digits count as a phone number, twelve do not. A tab survives while other control
  // characters go, and a line with nothing left gives no value instead of an empty string.
  const Case cases[] = {
      {" \x01\x02 ", std::nullopt},
      {"dial Tokyo-Fast then Tokyo via HK", "dial node#2 then node#3 via HK"},
      {"rules MyAdList loaded", "rules sub#1 loaded"},
      {"id 123e4567-e89b-12d3-a456-426614174000 end", "id <uuid> end"},
      {"key " + std::string(40, 'Q') + " end", "key <token> end"},
      {"call 13912345678 now", "call <phone> now"},
      {"call 139123456789 now", "call 139123456789 now"},
      {"tab\there\x1b", "tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiagPackBuilder::scrubLogLine(c.line, DiagLogNames::current()), c.scrubbed) << c.line;

  // Empty names suffice here, since addresses are found by their shape and not by a name list.
  // Only the absence of the originals is checked, not the text put in their place.
  const auto mail = DiagPackBuilder::scrubLogLine("from canary.user@example.org at 10.77.66.55", {});
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->find("canary.user"), std::string::npos) << *mail;
  EXPECT_EQ(mail->find("10.77.66.55"), std::string::npos) << *mail;

  // Cut to 2048 characters before the redaction and to 512 after it.
  std::string longLine;
  while (longLine.size() < 2100) longLine += "ab cd ";
  // The filler is 350 repeats of six characters, exactly 2100, so the address starts behind the
  // 2048 limit.
  longLine += "canary.user@example.org";
  const auto cut = DiagPackBuilder::scrubLogLine(longLine, {});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->find("canary"), std::string::npos);
  EXPECT_EQ(cut->size(), 512u);
}

TEST(DiagPackScrub, FailingNameProvidersGiveNoNames) {
  const PresentationHooks saved = PresentationHooks::current();
  PresentationHooks hooks = saved;
  // Only the node provider throws; the subscription names must still arrive, so each provider's
  // failure has to be caught on its own.
  hooks.nodeNames = []() -> std::vector<std::string> { throw std::runtime_error("x"); };
  hooks.subscriptionNames = [] { return std::vector<std::string>{"MyAdList"}; };
  PresentationHooks::install(hooks);
  const DiagLogNames names = DiagLogNames::current();
  PresentationHooks::install(saved);
  EXPECT_TRUE(names.nodes.empty());
  EXPECT_EQ(names.subscriptions, std::vector<std::string>{"MyAdList"});
  // The line is scrubbed with the names captured earlier, so restoring the hooks first makes no
  // difference. Without node names "Tokyo" stays.
  EXPECT_EQ(DiagPackBuilder::scrubLogLine("via Tokyo with MyAdList", names), "via Tokyo with sub#1");
}

TEST(DiagPackScrub, OsVersionAndSensitiveTexts) {
  // A " #" ends the text, but a leading "#" is merely dropped as a character that isn't allowed. A
  // word shaped like a host name goes, runs of spaces shrink to one, and the result holds at most
  // 48 characters: the 10 of "Fedora 39 " plus 38.
  const std::pair<std::optional<std::string>, std::optional<std::string>> os[] = {
      {std::nullopt, std::nullopt},
      {"Microsoft Windows 10.0.19045 #1 SMP", "Microsoft Windows 10.0.19045"},
      {"#1 Debian", "1 Debian"},
      {"Ubuntu 22.04 build.example.com", "Ubuntu 22.04"},
      {"Linux (x86_64)!!  6.1", "Linux x86_64 6.1"},
      {"Fedora 39 " + std::string(60, 'x'), "Fedora 39 " + std::string(38, 'x')},
      {"!!!", std::nullopt},
  };
  for (const auto& [in, out] : os) EXPECT_EQ(sanitizeOsVersion(in), out) << in.value_or("-");

  // Four number groups joined by dots or dashes count as an address, three as a version. Long runs
  // count by their mix: 16 characters with both cases and a digit are enough, as are 22 lower-case
  // letters and digits.
  const std::pair<std::string, bool> sensitive[] = {
      {"10.0.0.1", true},         {"10-0-0-1", true},          {std::string(32, 'a'), true},
      {"138 0013 8000", true},    {"1.2.3", false},            {"host.example", true},
      {"v1.2.52", false},         {"Ab3defghijklmnop", true},  {"abcdefghij1234567890xy", true},
      {"Windows 10.0.19045", false},
  };
  for (const auto& [text, expected] : sensitive) EXPECT_EQ(looksSensitive(text), expected) << text;
}

class DiagPackBuilderTest : public ::testing::Test {
 protected:
  // Gives every source a small answer that mixes good values with ones the scrub must remove.
  // Times are relative to the fake clock the builder also reads, which makes the expected ages
  // exact.
  DiagPackSources sources() {
    DiagPackSources s;
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    // Record times are in milliseconds: 90500 ms back gives an age of 90 whole seconds. The other
    // two records cover a future time and one that isn't a number.
    s.errors = [nowMs]() -> QCoro::Task<DiagRecords> {
      co_return DiagRecords{json{{"k", "error"}, {"t", nowMs - 90500}, {"code", "KQ-C201"}, {"context", "connect-start"},
                                 {"rid", "not-a-rid"}, {"op_id", "0123456789"}, {"visible", true}},
                            json{{"k", "error"}, {"t", nowMs + 5000}, {"code", "KQ-C202"}},
                            json{{"k", "error"}, {"t", "later"}, {"code", "KQ-C203"}}};
    };
    s.connections = []() -> QCoro::Task<DiagRecords> {
      co_return DiagRecords{json{{"k", "connect"}, {"outcome", "failed"}, {"protocol", "vmess"}, {"duration_ms", 12}}};
    };
    s.timelines = [] { return DiagRecords{json{{"outcome", "failed"}, {"host", "node.example.org"}, {"total_ms", 5}}}; };
    s.versions = [] {
      return json{{"app_version", "1.2.52"}, {"build", "52"}, {"platform", "linux"}, {"os_version", "Debian 12 #1 SMP"}};
    };
    s.network = []() -> QCoro::Task<std::string> { co_return "wifi"; };
    s.clockSkewBucket = [] { return std::string("lt_30s"); };
    s.runtime = [] { return std::optional(json{{"running", true}}); };
    // Rule times are in seconds, unlike the record times. The second rule set has a malformed hash
    // and a time of 0, and both fields must then be missing from the document.
    const std::int64_t nowS = nowMs / 1000;
    s.rules = [nowS] {
      return std::vector<DiagRuleSet>{{"block", true, 10, 1, 2048, "domain", "airport", false, false, true,
                                       "0123456789abcdef0123", nowS - 3600},
                                      {"proxy", false, 0, 0, 0, "ip", "user", true, true, false, "XYZ", 0}};
    };
    s.coreLog = []() -> QCoro::Task<std::vector<std::string>> {
      // The blank line scrubs to nothing and must vanish, leaving two entries.
      co_return std::vector<std::string>{"started", "   ", "dial 10.9.8.7 failed"};
    };
    return s;
  }
  // Makes the pack id predictable: 16 bytes of 0xab print as "ab" sixteen times, the 32 digits of
  // packId.
  static std::vector<std::uint8_t> fixedRandom(std::size_t n) { return std::vector<std::uint8_t>(n, 0xab); }

  DiagOccurrence occurrence() {
    DiagOccurrence o;
    o.trigger = DiagTrigger::connectFailed;
    o.visible = true;
    o.code = "KQ-C201";
    o.stage = "tls";
    o.merged = 2;
    return o;
  }

  // The builder keeps only a reference to this clock; as a fixture member it outlives the builders
  // local to the tests.
  test::FakeClock clock;
};

TEST_F(DiagPackBuilderTest, BuildsTheScrubbedCompressedDocument) {
  DiagPackBuilder builder(sources(), clock, &fixedRandom);
  const DiagPack pack = test::waitFor(builder.build(occurrence()));
  std::string expectedId;
  for (int i = 0; i < 16; ++i) expectedId += "ab";
  EXPECT_EQ(pack.packId, expectedId);
  EXPECT_EQ(pack.sha256, sha256Hex(pack.gz));
  EXPECT_EQ(pack.network, "wifi");
  const std::string text = gunzip(pack.gz);
  EXPECT_EQ(pack.jsonBytes, text.size());
  const json doc = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this pins the order of the sections as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "trigger", "env", "errors", "timelines", "connections",
                                            "runtime", "rules", "core_log"}));
  EXPECT_EQ(doc["trigger"], (json{{"kind", "connect_failed"}, {"visibility", "user_visible"}, {"display_code", "KQ-C201"},
                                  {"stage", "tls"}, {"merged_count", 2}}));
  EXPECT_EQ(doc["env"], (json{{"platform", "linux"}, {"app_version", "1.2.52"}, {"build", "52"},
                              {"os_version", "Debian 12"}, {"network", "wifi"}, {"clock_skew_bucket", "lt_30s"}}));
  // Ages count to the build time; a record from the future or without a time is 0 seconds old.
  EXPECT_EQ(doc["errors"][0], (json{{"code", "KQ-C201"}, {"context", "connect-start"}, {"visible", true},
                                    {"op", "0123456789"}, {"age_s", 90}, {"count", 1}}));
  EXPECT_EQ(doc["errors"][1]["age_s"], 0);
  EXPECT_EQ(doc["errors"][2]["age_s"], 0);
  // The host name given by the timeline source must not reach the document.
  EXPECT_EQ(doc["timelines"][0], (json{{"outcome", "failed"}, {"total_ms", 5}}));
  EXPECT_EQ(doc["connections"][0], (json{{"outcome", "failed"}, {"protocol", "vmess"}, {"duration_ms", 12}, {"age_s", 0}}));
  EXPECT_EQ(doc["runtime"], (json{{"running", true}}));
  EXPECT_EQ(doc["rules"]["count"], 2);
  EXPECT_EQ(doc["rules"]["enabled"], 1);
  // Only the first 16 of the hash's 20 digits are kept.
  EXPECT_EQ(doc["rules"]["sets"][0]["sha16"], "0123456789abcdef");
  EXPECT_EQ(doc["rules"]["sets"][0]["age_s"], 3600);
  EXPECT_FALSE(doc["rules"]["sets"][1].contains("sha16"));
  EXPECT_FALSE(doc["rules"]["sets"][1].contains("age_s"));
  ASSERT_EQ(doc["core_log"].size(), 2u);
  EXPECT_EQ(doc["core_log"][0], (json{{"m", "started"}}));
  EXPECT_EQ(doc["core_log"][1]["m"].get<std::string>().find("10.9.8.7"), std::string::npos);
}

// The names belong to the UI thread's state: the scrub on the worker gets a copy read before.
TEST_F(DiagPackBuilderTest, TheCoreLogScrubReadsTheNamesOnTheUiThread) {
  const PresentationHooks saved = PresentationHooks::current();
  PresentationHooks hooks = saved;
  // Shared ownership keeps the list alive for as long as any copy of the hooks still holds the
  // lambda.
  auto threads = std::make_shared<std::vector<std::thread::id>>();
  hooks.nodeNames = [threads] {
    threads->push_back(std::this_thread::get_id());
    return std::vector<std::string>{"Tokyo-Fast"};
  };
  PresentationHooks::install(hooks);
  DiagPackSources s = sources();
  s.coreLog = []() -> QCoro::Task<std::vector<std::string>> {
    std::vector<std::string> lines;
    // The changing number keeps all 3000 lines distinct, which limits how far the log compresses;
    // gunzip's buffer depends on that ratio.
    for (int i = 0; i < 3000; ++i) lines.push_back("dial Tokyo-Fast failed " + std::to_string(i * 7919 % 100003));
    co_return lines;
  };
  DiagPackBuilder builder(std::move(s), clock, &fixedRandom);
  const DiagPack pack = test::waitFor(builder.build(occurrence()));
  PresentationHooks::install(saved);
  const json doc = json::parse(gunzip(pack.gz));
  ASSERT_EQ(doc["core_log"].size(), kCoreLogTailLines);
  // The newest line, number 2999, must be the last one, so the 1000 surplus lines are taken from
  // the front.
  EXPECT_EQ(doc["core_log"].back(), (json{{"m", "dial node#1 failed " + std::to_string(2999 * 7919 % 100003)}}));
  // Without this check the loop below would also pass if the names were never read.
  ASSERT_FALSE(threads->empty());
  for (const auto id : *threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DiagPackBuilderTest, FailingProvidersCountAsAbsent) {
  // The connections and the clock skew source stay unset, so this covers missing providers along
  // with throwing ones.
  DiagPackSources s;
  // With no co_return in its body this lambda is a plain function: it throws at the call, before a
  // task exists. The builder must therefore guard the call itself and not just the await.
  s.errors = []() -> QCoro::Task<DiagRecords> { throw std::runtime_error("trail"); };
  s.network = []() -> QCoro::Task<std::string> { throw std::runtime_error("net"); };
  s.versions = []() -> json { throw std::runtime_error("versions"); };
  s.timelines = []() -> DiagRecords { throw std::runtime_error("timelines"); };
  s.runtime = []() -> std::optional<json> { throw std::runtime_error("runtime"); };
  s.rules = []() -> std::vector<DiagRuleSet> { throw std::runtime_error("rules"); };
  s.coreLog = []() -> QCoro::Task<std::vector<std::string>> { throw std::runtime_error("log"); };
  // No random source is passed, so the builder has to supply its own bytes for the 32-digit id
  // checked at the end.
  DiagPackBuilder builder(std::move(s), clock);
  const DiagPack pack = test::waitFor(builder.build(occurrence()));
  const json doc = json::parse(gunzip(pack.gz));
  EXPECT_EQ(pack.network, "other");
  // The fallback values appear in place of the failed sources, while the version fields are left
  // out altogether.
  EXPECT_EQ(doc["env"], (json{{"network", "other"}, {"clock_skew_bucket", "unknown"}}));
  EXPECT_EQ(doc["errors"], json::array());
  EXPECT_EQ(doc["runtime"], json::object());
  EXPECT_EQ(doc["rules"], json::object());
  EXPECT_EQ(doc["core_log"], json::array());
  EXPECT_EQ(pack.packId.size(), 32u);
}

}  // namespace
}  // namespace kq
