/*
 * Checks the mapping from failed answers to exceptions first and the small readers after it,
 * mostly through tables of input and expected result. The readers are tested with edge values on
 * both sides of their limits, since a wrong shape has to give none and not an error. The retry
 * hint is checked both directly and through innerAnswerFailure, which passes the headers on to it.
 */
#include "client/panel/panel_errors.h"

#include <gtest/gtest.h>

#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Hands the thrown exception back as a value, so that a test can look at its fields one by one.
EncryptedHttpException raised(int code, const json& answer) {
  try {
    raiseForCode(code, answer);
  } catch (const EncryptedHttpException& e) {
    return e;
  }
  ADD_FAILURE() << "no EncryptedHttpException for " << code;
  return EncryptedHttpException(0, "");
}

TEST(EncryptedHttpException, TopLevelCodeTable) {
  // The "code" in the answer stays 0 for every row, because raiseForCode goes by its argument and
  // does not read that member.
  const json answer{{"code", 0}, {"message", "m"}};
  const std::pair<int, const char*> cases[] = {
      {1001, "密钥无效: m"},         {1002, "RSA key error: m"},         {1003, "请求已处理,请勿重复提交: m"},
      {1004, "解密失败: m"},         {1005, "m"},                         {2001, "Server connection failed: m"},
      {2002, "认证失败: m"},         {2003, "请求过于频繁: m"},           {3003, "Device not found: m"},
      {4001, "Invalid parameters: m"}, {4002, "Service disabled: m"},   {5001, "Key configuration error: m"},
      {4290, "m"},
  };
  for (const auto& [code, message] : cases) {
    const auto e = raised(code, answer);
    EXPECT_EQ(e.message(), message) << code;
    EXPECT_EQ(e.code(), code);
    // A top-level code sets none of these flags; the business flag belongs to inner answers and
    // the size flag to HTTP failures.
    EXPECT_FALSE(e.isBusinessError() || e.clockSkew() || e.integrityFailure() || e.bodyTooLarge()) << code;
    EXPECT_FALSE(e.httpStatus()) << code;
  }
  // Without a "message" the prefix stays and the fallback text follows it.
  EXPECT_EQ(raised(4002, json{{"code", 4002}}).message(), "Service disabled: Unknown error");
  EXPECT_EQ(raised(4001, json{{"reason", "header_missing"}}).relayReason(), "header_missing");
  // The reason may also sit under "error" and "ext", which is tried when the top level has no
  // known word.
  EXPECT_EQ(raised(1001, json{{"error", {{"ext", {{"reason", "key_unknown"}}}}}}).relayReason(), "key_unknown");
}

TEST(EncryptedHttpException, DeviceCodesRaiseTheirOwnTypes) {
  EXPECT_THROW(raiseForCode(3001, json{{"message", "limit"}}), DeviceLimitException);
  try {
    raiseForCode(3002, json{{"message", "kicked"}});
  } catch (const DeviceKickedException& e) {
    EXPECT_EQ(e.message(), "kicked");
  }
}

TEST(EncryptedHttpException, ReplayCodeWritesOneLogLine) {
  // The capture has to exist before the call, since the line is written while the exception is
  // being raised.
  test::LogCapture log;
  (void)raised(1003, json{{"message", "dup"}});
  EXPECT_EQ(log.count("[EncryptedHttp] 1003 replay rejected (server-side dedupe)."), 1u);
  EXPECT_EQ(log.count("message=dup"), 1u);
}

TEST(EncryptedHttpException, FailedInnerAnswer) {
  // The hint is "0" on purpose: it is raised to the minimum of 1 second.
  const AnswerHeaders retry{{"retry-after", "0"}};
  auto e = innerAnswerFailure(json{{"v", 2}, {"c", 4029}, {"m", "slow down"}}, retry, 200);
  EXPECT_EQ(e.code(), 4029);
  EXPECT_EQ(e.message(), "slow down");
  EXPECT_TRUE(e.isBusinessError());
  EXPECT_EQ(e.retryAfterSeconds(), 1);

  // With neither "c" nor "m", the code falls back to -1 and the message to the fixed text.
  e = innerAnswerFailure(json{{"v", 2}, {"d", json::object()}}, {}, 200);
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.message(), "请求失败");

  e = innerAnswerFailure(json{{"c", 2002},
                              {"m", "gone"},
                              {"d", {{"reason", "device_removed"}}},
                              {"operation_receipt", {{"state", "completed"}, {"id", "op-1"}, {"created_at", 7}}}},
                         {}, 200);
  // The reason is found in "d", as the top level has none.
  EXPECT_EQ(e.reason(), "device_removed");
  EXPECT_EQ(e.operationReceipt(), (OperationReceipt{"op-1", 7}));
}

TEST(EncryptedHttpException, NonOkAnswer) {
  auto e = httpAnswerFailure(503, R"({"reason":"busy"})", AnswerHeaders{{"retry-after", "12"}});
  EXPECT_EQ(e.message(), "HTTP 503");
  EXPECT_EQ(e.code(), 503);
  EXPECT_EQ(e.httpStatus(), 503);
  EXPECT_EQ(e.body(), R"({"reason":"busy"})");
  EXPECT_EQ(e.relayReason(), "busy");
  EXPECT_EQ(e.retryAfterHeader(), std::vector<std::string>{"12"});
  // The header above is kept as raw text only; the parsed seconds are filled in for inner answers,
  // not for HTTP failures.
  EXPECT_FALSE(e.retryAfterSeconds());

  const std::string big(70000, 'x');
  e = httpAnswerFailure(502, big, {});
  EXPECT_EQ(e.message(), "HTTP 502, response body exceeds 64 KiB");
  EXPECT_TRUE(e.bodyTooLarge());
  // An oversized body is dropped whole, not cut, and so yields no reason either.
  EXPECT_FALSE(e.body());
  EXPECT_FALSE(e.relayReason());
  // The limit itself is kept.
  EXPECT_TRUE(httpAnswerFailure(502, std::string(65536, 'x'), {}).body());
  // One byte past the limit is enough to lose the body.
  EXPECT_FALSE(httpAnswerFailure(502, std::string(65537, 'x'), {}).body());
}

TEST(PanelErrorReaders, KnownReasonTable) {
  // The length limit applies to the text with its padding: 26 + 14 + 25 is 65 and is refused, 25 +
  // 14 + 25 is 64 and passes.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {" device_removed ", "device_removed"},
      {"device_removed", "device_removed"},
      {std::string(26, ' ') + "device_removed" + std::string(25, ' '), std::nullopt},  // 65 characters
      {std::string(25, ' ') + "device_removed" + std::string(25, ' '), "device_removed"},  // 64
      {"not_a_reason", std::nullopt},
      {7, std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(knownReason(value), want) << value.dump();
}

TEST(PanelErrorReaders, OperationReceiptTable) {
  // A valid receipt; each case below replaces one member of a copy, so a failure points at that
  // member's rule.
  const json ok{{"state", "completed"}, {"id", "abc"}, {"created_at", 5}};
  EXPECT_EQ(operationReceiptOf(ok), (OperationReceipt{"abc", 5}));
  struct Case {
    const char* name;
    const char* key;
    json value;
  };
  const Case cases[] = {
      {"created_at 0", "created_at", 0},         {"created_at negative", "created_at", -3},
      {"created_at text", "created_at", "5"},    {"state pending", "state", "pending"},
      {"empty id", "id", ""},                    {"id of 65", "id", std::string(65, 'a')},
      {"id not text", "id", 5},
  };
  for (const auto& c : cases) {
    json value = ok;
    value[c.key] = c.value;
    EXPECT_FALSE(operationReceiptOf(value)) << c.name;
  }
  // An array has no members to look up, so it is refused like an object without them.
  EXPECT_FALSE(operationReceiptOf(json::array()));
}

TEST(PanelErrorReaders, RetryAfterTable) {
  // The limits show at "0", raised to 1, and "900", lowered to 300. Ten digits are refused rather
  // than lowered, and both an empty list and two values give none.
  const std::pair<std::vector<std::string>, std::optional<int>> cases[] = {
      {{"0"}, 1},          {{"12"}, 12},       {{" 300 "}, 300},   {{"900"}, 300},
      {{"1e3"}, std::nullopt}, {{"-1"}, std::nullopt}, {{"1234567890"}, std::nullopt}, {{"5 s"}, std::nullopt},
      {{}, std::nullopt},  {{"1", "2"}, std::nullopt}, {{""}, std::nullopt},
  };
  for (const auto& [values, want] : cases) EXPECT_EQ(parseRetryAfter(values), want) << testing::PrintToString(values);

  // The header name is found in any letter case, and the limit of 300 applies here too.
  EXPECT_EQ(retryAfterForCode(4029, AnswerHeaders{{"Retry-After", "900"}}, 200), 300);
  EXPECT_EQ(retryAfterForCode(4213, AnswerHeaders{{"retry-after", "9"}}, 200), 9);
  EXPECT_EQ(retryAfterForCode(5000, AnswerHeaders{{"retry-after", "9"}}, 200), 9);
  // 4030 is not one of the codes that carry a hint, and in the next line the status is not 200.
  EXPECT_FALSE(retryAfterForCode(4030, AnswerHeaders{{"retry-after", "9"}}, 200));
  EXPECT_FALSE(retryAfterForCode(4029, AnswerHeaders{{"retry-after", "9"}}, 429));

  // Answer headers fed two lines: several values mean no hint; the exact name wins over other cases.
  const struct {
    AnswerHeaders headers;
    std::optional<int> hint;
  } twoLines[] = {
      {{{"retry-after", "9"}, {"retry-after", "9"}}, std::nullopt},
      {{{"Retry-After", "9"}, {"Retry-After", "12"}}, std::nullopt},
      {{{"Retry-After", "30"}, {"retry-after", "9"}}, 9},
      {{{"RETRY-AFTER", "30"}, {"Retry-After", "9"}}, 30},
  };
  // Two lines of the same spelling count as two values and give none, even when they are equal. In
  // the third row the exact lower-case name gives 9 although it comes second; in the fourth no
  // exact name exists, so the first spelling found gives 30.
  for (const auto& row : twoLines) {
    SCOPED_TRACE(testing::PrintToString(row.headers));
    EXPECT_EQ(retryAfterForCode(4029, row.headers, 200), row.hint);
    // The same rows again through the full path, where the code is read from "c" and not passed
    // in.
    EXPECT_EQ(innerAnswerFailure(json{{"c", 4029}}, row.headers, 200).retryAfterSeconds(), row.hint);
  }
}

TEST(PanelErrorReaders, InnerReasonLooksInDataToo) {
  // An unknown word at the top is passed over, so the known one in "d" is found.
  EXPECT_EQ(innerErrorReason(json{{"reason", "nope"}, {"d", {{"reason", "busy"}}}}), "busy");
  EXPECT_EQ(innerErrorReason(json{{"data", {{"reason", "replay"}}}}), "replay");
  // "busy" is a known word, but "d" has to be an object with a "reason"; a bare string there is
  // ignored.
  EXPECT_FALSE(innerErrorReason(json{{"d", "busy"}}));
}

}  // namespace
}  // namespace kq
