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
  EXPECT_EQ(exitReason(panic, 3),
            "panic: runtime error: index out of range [174] with length 174 | in "
            "v2ray.com/core/app/dns.New.func1({0xdf0708?, 0xc000121cd0?}, 0x0)");
  const std::deque<std::string> refusal = {"V2Ray 4.34.0", "A unified platform for anti-censorship.",
                                           "[Info] Reading config: stdin:", "main: failed to create server > bad regexp"};
  EXPECT_EQ(exitReason(refusal, 2), "[Info] Reading config: stdin: | main: failed to create server > bad regexp");
  EXPECT_EQ(exitReason({}, 3), "");
}

}  // namespace
}  // namespace zuv
