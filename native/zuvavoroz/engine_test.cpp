/*
 * Pins two text helpers with fixed samples: exitReason, which boils an engine's output lines down
 * to a single line, and redacted, which masks secrets in such text.
 */
#include "native/zuvavoroz/engine.h"

#include <gtest/gtest.h>

namespace zuv {
namespace {

TEST(EngineExitReason, KeepsThePanicReasonOverItsTraceElseTheLastLines) {
  const std::deque<std::string> panic = {
      "V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)",
      "panic: runtime error: index out of range [174] with length 174",
      "",
      "goroutine 1 [running]:",
      "v2ray.com/core/app/dns.New.func1({0xdf0708?, 0xc000121cd0?}, 0x0)",
      "\tv2ray.com/core/app/dns/dns.go:89 +0x9a",
      "main.main()",
      "\tv2ray.com/core/main/main.go:139 +0x9f"};
  // The frame kept is the first one after the goroutine header; the version line before the panic
  // and the frames after that one are dropped.
  EXPECT_EQ(exitReason(panic, 3),
            "panic: runtime error: index out of range [174] with length 174 | in "
            "v2ray.com/core/app/dns.New.func1({0xdf0708?, 0xc000121cd0?}, 0x0)");
  const std::deque<std::string> refusal = {"V2Ray 4.34.0", "A unified platform for anti-censorship.",
                                           "[Info] Reading config: stdin:", "main: failed to create server > bad regexp"};
  // Without a panic the limit decides: 2 keeps the last two of the four lines, in their order,
  // joined with " | ".
  EXPECT_EQ(exitReason(refusal, 2), "[Info] Reading config: stdin: | main: failed to create server > bad regexp");
  EXPECT_EQ(exitReason({}, 3), "");
}

// The engine repeats parts of its configuration in its refusals ("invalid \"password\": KEY").
TEST(EngineRedaction, ReplacesEveryOccurrenceOfEverySecretButNotShortOnes) {
  const std::vector<std::string> secrets = {"uuid-1234", "PUBKEY", "ab"};
  EXPECT_EQ(redacted(R"(REALITY: invalid "password": PUBKEY)", secrets), R"(REALITY: invalid "password": [redacted])");
  EXPECT_EQ(redacted("uuid-1234 and uuid-1234uuid-1234", secrets), "[redacted] and [redacted][redacted]");
  // "ab" occurs inside "tab": masking so short a secret would garble ordinary words.
  EXPECT_EQ(redacted("tab stop", secrets), "tab stop");
}

}  // namespace
}  // namespace zuv
