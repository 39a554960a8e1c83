/*
 * Feeds presentError failures of many types and checks the message, details, code and ids that
 * come back, then the helpers that find or add diagnostic codes and trace ids in plain text. The
 * fixture installs hooks with fixed node names, subscription names and base URLs, and collects in
 * two vectors what the journal and operational hooks receive. Expected aliases such as node#3 or
 * mw#2 follow from positions in those fixed lists. The hooks, the server clock and the installed
 * trail are process-wide, so a test that changes one has to neutralise it before it ends.
 */
#include "client/foundation/classify/present_error.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using std::make_exception_ptr;

std::exception_ptr errorWith(std::string t) { return make_exception_ptr(std::runtime_error(std::move(t))); }

// The hook lambdas capture this, so they may not outlive the fixture object; TearDown replaces
// them with empty hooks before it is destroyed.
class PresentErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PresentationHooks hooks;
    // Order matters: aliases count from 1, so "HK" is expected as node#2 and "Osaka Fast" as
    // node#3.
    hooks.nodeNames = [] { return std::vector<std::string>{"Tokyo 1", "HK", "Osaka Fast"}; };
    hooks.subscriptionNames = [] { return std::vector<std::string>{"ads", "Streaming"}; };
    // "not a url" takes no alias number, which is why the third entry is expected as mw#2. The
    // spaces around the first entry must be tolerated, or the "api host" case below would not
    // recognise its host.
    hooks.apiBaseUrls = [] { return std::vector<std::string>{" https://api.example.com/v1 ", "not a url", "https://mw.example.net"}; };
    hooks.errorJournalAppend = [this](const std::string& tag, const std::string& line) { journal.emplace_back(tag, line); };
    hooks.operationalError = [this](const std::string&, const std::string& tag, const std::string& type,
                                    const std::string&, const std::optional<json>&) { operational.push_back(tag + "|" + type); };
    PresentationHooks::install(hooks);
  }
  void TearDown() override { PresentationHooks::install({}); }

  // One (tag, line) pair for each call of the journal hook, oldest first.
  std::vector<std::pair<std::string, std::string>> journal;
  std::vector<std::string> operational;
};

TEST_F(PresentErrorTest, EmptyFailureGivesTheGenericTextsAndALocalRequestId) {
  auto e = presentError(errorWith(""), "节点列表");
  EXPECT_EQ(e.message, "操作失败，请稍后重试");
  EXPECT_NE(e.details.find("详情: 未知错误"), std::string::npos);
  EXPECT_NE(e.details.find("场景: 节点列表"), std::string::npos);
  EXPECT_EQ(e.ridOrigin, RidOrigin::local);
  EXPECT_NE(e.details.find("（请求未发出）"), std::string::npos);
  // These counts hold only before the second presentation at the end of the test, which goes
  // through the same hooks again.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].first, "节点列表");
  EXPECT_NE(journal[0].second.find(" rid_origin=local "), std::string::npos);
  EXPECT_NE(journal[0].second.find(" detail=未知错误"), std::string::npos);
  ASSERT_EQ(operational.size(), 1u);
  EXPECT_NE(presentError(errorWith(""), "节点列表").traceId, e.traceId) << "each presentation its own trace id";
}

TEST_F(PresentErrorTest, AttachedTraceAndRequestIdsAreUsed) {
  auto failure = make_exception_ptr(EncryptedHttpException({.message = "认证失败: x", .code = 2002, .isBusinessError = true}));
  // The ids are stored in a side table keyed by the failure object, so presentError must get this
  // same exception_ptr to find them.
  attachTraceIdToError(failure, "trace-1");
  attachRequestIdToError(failure, {"0123456789abcdef", RidOrigin::sent});
  attachRequestIdToError(failure, {"ffffffffffffffff", RidOrigin::local});  // the first one stays
  auto e = presentError(failure, "auth-login");
  EXPECT_EQ(e.traceId, "trace-1");
  EXPECT_EQ(e.rid, "0123456789abcdef");
  EXPECT_EQ(e.code, "MW-2002");
  // The bytes C2 B7 are a middle dot in UTF-8. The request id is shown in groups of 5, 5 and 6
  // digits.
  EXPECT_EQ(e.diagnosticLine(false), "Diagnostic code: MW-2002 \xC2\xB7 01234-56789-abcdef");
  EXPECT_EQ(e.diagnosticLine(true), "诊断码：MW-2002 \xC2\xB7 01234-56789-abcdef");
  EXPECT_NE(e.details.find("status: 2002"), std::string::npos);
  EXPECT_EQ(registeredError("trace-1")->code, "MW-2002");
  // The diagnostic line holds the code and the request id but not the trace id, so "trace-1" in
  // the result shows that the line was matched to the earlier presentation.
  EXPECT_EQ(mappedErrorText(e.diagnosticLine(false)), e.codeLine() + "\ntrace-1");
  EXPECT_EQ(extractTraceId("x\n" + e.diagnosticLine(true)), e.codeLine() + "\ntrace-1");
}

TEST_F(PresentErrorTest, MessagesByFailure) {
  // Minus 600 seconds means the device is behind by 10 minutes, the figure the "clock" case
  // expects in its text. The sample is stamped now because one older than 30 minutes would be
  // ignored.
  ServerClock::instance().record({-600, std::chrono::system_clock::now()});
  // The last two rows check clean-up of the failure's own text: "device limit" loses its outer
  // spaces, and "plain" has its run of spaces and its line break each reduced to one space.
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string message;
  } cases[] = {
      {"uncertain", make_exception_ptr(HttpRequestUncertainException()), "请求结果尚未确认，请先刷新核对操作结果，避免重复提交"},
      {"recaptcha empty", make_exception_ptr(RecaptchaException("")), "reCAPTCHA 校验失败，请稍后重试"},
      {"clock", errorWith("timestamp invalid"), "请求被拒：设备时间比服务器慢约 10 分钟。请开启自动校时（NTP）或校准本机 / 路由器的系统时间后重试"},
      {"replay", make_exception_ptr(EncryptedHttpException({.message = "dup", .code = 1003, .reason = "replay"})),
       "请求已处理，请勿重复提交；请稍后刷新查看结果"},
      {"reset", errorWith("Connection reset by peer"), "中间件连接异常：连接被对端重置，已尝试备用入口"},
      {"dns", errorWith("Failed host lookup: 'x'"), "中间件连接异常：域名解析失败，已尝试备用入口"},
      {"api host", errorWith("GET https://api.example.com/x failed"), "中间件连接异常：请求失败，已尝试备用入口"},
      {"device limit", make_exception_ptr(DeviceLimitException("  最多 3 台  ")), "最多 3 台"},
      {"plain", errorWith("disk   full\nnow"), "disk full now"},
  };
  for (const auto& c : cases) EXPECT_EQ(presentError(c.failure).message, c.message) << c.name;
  EXPECT_EQ(presentError(errorWith("boom"), std::nullopt, {.withErrorPrefix = true}).message, "错误: boom");
  // A sample cannot be removed, only replaced. One measured at the epoch is far older than 30
  // minutes, so recent() gives nothing and later tests see no skew.
  ServerClock::instance().record({0, std::chrono::system_clock::time_point()});
}

TEST_F(PresentErrorTest, HostsBecomeAliasesAndTagsAreCutByCodePoints) {
  auto e = presentError(errorWith("POST https://mw.example.net/api failed"), "scene");
  EXPECT_NE(e.details.find("入口: mw#2"), std::string::npos);
  EXPECT_NE(e.details.find("详情: POST https://mw#2/api failed"), std::string::npos);
  // Searches the whole details text, so the real host may not remain in any other part of it
  // either.
  EXPECT_EQ(e.details.find("mw.example.net"), std::string::npos);
  // Longer names that merely contain an aliased host are other hosts: neither swapped nor the entry.
  e = presentError(errorWith("legacy-mw.example.net, mw.example.net.cn and sub.mw.example.net down; mw.example.net:443 ok"));
  // Only the last of the four names is the aliased host itself. It is swapped although a port
  // follows, and the port stays: "mw.example.net:443" becomes "mw#2:443".
  EXPECT_NE(e.details.find("详情: legacy-mw.example.net, mw.example.net.cn and sub.mw.example.net down; mw#2:443 ok"),
            std::string::npos) << e.details;
  e = presentError(errorWith("legacy-api.example.com refused"));
  EXPECT_EQ(e.details.find("入口: "), std::string::npos) << e.details;
  EXPECT_NE(e.details.find("详情: legacy-api.example.com refused"), std::string::npos) << e.details;

  // Each emoji is one code point but four bytes, so the source is 200 code points and 800 bytes
  // long.
  std::string longSource;
  for (int i = 0; i < 200; ++i) longSource += "\xF0\x9F\x98\x80";  // 200 emoji
  presentError(errorWith("x"), longSource);
  // A limit counted in bytes would leave 24 emoji here instead of 96 code points. The UTF-8 check
  // that follows would catch a cut inside a character.
  EXPECT_EQ(codePointLength(journal.back().first), 96u);
  EXPECT_TRUE(isValidUtf8(journal.back().first));
}

TEST_F(PresentErrorTest, NamesAreRedactedOnlyInsideQuotes) {
  // The curly and corner quotes are written as UTF-8 bytes. A hex escape takes in every hex digit
  // after it, so a name starting with a to f must begin a new literal, as the split strings here
  // do. The rows also show that a quoted name missing from the lists becomes "node#?" or "sub#?"
  // after a matching word, that an existing alias is kept, and that malformed UTF-8 with an
  // unclosed quote passes through unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"switch to \xE2\x80\x9C" "Osaka Fast" "\xE2\x80\x9D failed", "switch to \xE2\x80\x9C" "node#3" "\xE2\x80\x9D failed"},
      {"Osaka Fast is slow", "Osaka Fast is slow"},
      {"node \"Unknown One\" down", "node \"node#?\" down"},
      {"node \"HK\" down", "node \"node#2\" down"},
      {"node \"node#7\" kept", "node \"node#7\" kept"},
      {"xnode \"HK\"", "xnode \"node#2\""},  // no word boundary for the pattern, but the quoted name still matches
      {"拦截规则\xE2\x80\x9C" "gone" "\xE2\x80\x9D", "拦截规则\xE2\x80\x9C" "sub#?" "\xE2\x80\x9D"},
      {"'Streaming' and \xE3\x80\x8CHK\xE3\x80\x8D", "'sub#2' and \xE3\x80\x8Cnode#2\xE3\x80\x8D"},
      {"\xFF\xFE node \"", "\xFF\xFE node \""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactNamesInText(c.in), c.out) << c.in;
}

TEST_F(PresentErrorTest, DiagnosticCodeLinesAndCopyTexts) {
  EXPECT_EQ(extractDiagnosticCode("x Diagnostic code: KQ-C101 y"), "KQ-C101");
  EXPECT_EQ(mappedErrorText("Diagnostic code: KQ-C101"), "KQ-C101");
  // Spaces around the full-width colon are accepted, and the remark in brackets after the request
  // id is not part of the result.
  EXPECT_EQ(extractDiagnosticCode("诊断码 ： MW-1234 \xC2\xB7 01234-56789-abcdef（请求未发出）"), "MW-1234 \xC2\xB7 01234-56789-abcdef");
  EXPECT_EQ(extractDiagnosticCode("Diagnostic code: XX-101"), std::nullopt);
  EXPECT_TRUE(hasTraceMarker("Trace ID: abc-1"));
  // Dots and colons belong to an id and a space ends it, while the next check shows that a leading
  // dash makes it no id at all.
  EXPECT_EQ(extractTraceId("关联ID: abc.1:z rest"), "abc.1:z");
  EXPECT_FALSE(hasTraceMarker("Trace ID: -x"));
  // The text already carries a trace marker, so it comes back unchanged.
  EXPECT_EQ(appendDiagnosticCode("failed\nTrace ID: abc-1", "ui-snackbar", "诊断码"), "failed\nTrace ID: abc-1");
  auto appended = appendDiagnosticCode("保存失败", "ui-snackbar", "诊断码");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(appended.rfind("保存失败\n诊断码：", 0), 0u);
  EXPECT_TRUE(hasTraceMarker(appended));
  EXPECT_EQ(appendDiagnosticCode(appended, "ui-snackbar", "诊断码"), appended) << "no second line";
  // A backtracking regular expression that recurses for each character could run out of stack on a
  // gap this long.
  std::string spaces(200000, ' ');
  EXPECT_FALSE(hasTraceMarker("Diagnostic code" + spaces + "x")) << "long input is fine";
}

TEST_F(PresentErrorTest, RegistriesKeepTheNewestSixtyFour) {
  auto first = presentError(errorWith("first"));
  // With the first one this makes 65 presentations, one more than the registry keeps, so exactly
  // the oldest drops out.
  for (int i = 0; i < 64; ++i) presentError(errorWith("more"));
  EXPECT_EQ(registeredError(first.traceId), std::nullopt);
  // Once the entry is gone, the lookup yields only the code line read from the text, without the
  // trace id that a registered error adds after it.
  EXPECT_EQ(mappedErrorText(first.diagnosticLine(false)), first.codeLine());
}

TEST_F(PresentErrorTest, TrailReceivesTheRecordAndBadInputNeverCrashes) {
  // The override does nothing, so the records are read back from memory through errorRecords().
  struct Trail : DiagTrail {
    void persist(const json&) override {}
  } trail;
  // The trail is a local object installed by pointer, so it must be uninstalled before the test
  // returns.
  DiagTrail::install(&trail);
  presentError(make_exception_ptr(EncryptedHttpException({.message = "m", .code = 500, .relayReason = "busy", .retryAfterSeconds = 3})),
               "Settings Page", {.extra = json{{"stuck_stage", "core_start"}, {"diagnostic_code", "KQ-R001"}}});
  // Three awkward failures follow: nested AsyncErrors around a null pointer, a thrown int that is
  // no std::exception, and malformed UTF-8 with unclosed quotes. Each must still leave a record,
  // hence four in total.
  presentError(make_exception_ptr(AsyncError(make_exception_ptr(AsyncError(nullptr)))), "x");
  presentError(make_exception_ptr(42));
  presentError(errorWith("\xFF\xFE\xC0\x80 node \"\xFF\" 拦截规则\xE2\x80\x9C"));
  DiagTrail::install(nullptr);
  auto records = trail.errorRecords();
  ASSERT_EQ(records.size(), 4u);
  // The diagnostic_code passed in extra decides the record's code, although the exception has code
  // 500. In the same way stuck_stage supplies the stage.
  EXPECT_EQ(records[0]["code"], "KQ-R001");
  EXPECT_EQ(records[0]["context"], "settings-page");
  EXPECT_EQ(records[0]["stage"], "core_start");
  EXPECT_EQ(records[0]["reason"], "busy");
  // An ordered_json object compares its members in sequence, so this also fixes the key order: the
  // exception's own fields first, then those from extra.
  EXPECT_EQ(records[0]["detail"], (json{{"retry_after_s", 3}, {"code", 500}, {"business_response", false},
                                        {"untrusted_response", false}, {"local_clock_skew", false},
                                        {"stuck_stage", "core_start"}, {"diagnostic_code", "KQ-R001"}}));
  EXPECT_EQ(records[0]["visible"], true);
}

}  // namespace
}  // namespace kq
