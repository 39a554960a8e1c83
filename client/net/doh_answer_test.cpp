/*
 * Checks parseDohAnswer with a table of hand-built bodies. The helpers at the top splice JSON text
 * together, the table pairs a body and a question type with the answer wanted, and the loop at the
 * end parses each body and compares the whole result, TTL included. A case that must be refused
 * wants a default DohAnswer, which has no addresses and a TTL of 0 s.
 */
#include "client/net/doh_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

using namespace std::chrono_literals;

// A JSON DNS answer to one question about `name`; `records` is the text of the "Answer" array.
std::string answerBody(const std::string& records, const std::string& name = "api.test.", int type = 1,
                       const std::string& head = R"("Status":0,"TC":false)") {
  // Values go in without JSON escaping, so names must not hold quotes or backslashes. Replacing
  // head changes or drops the Status and TC fields while the rest of the body stays well formed.
  return "{" + head + R"(,"Question":[{"name":")" + name + R"(","type":)" + std::to_string(type) +
         R"(}],"Answer":[)" + records + "]}";
}

// The TTL is spliced in unquoted, so a case can pass 299.9 for a fraction or a quoted "60" to make
// it a JSON string.
std::string record(const std::string& name, int type, const std::string& data, const std::string& ttl = "60") {
  return R"({"name":")" + name + R"(","type":)" + std::to_string(type) + R"(,"TTL":)" + ttl + R"(,"data":")" + data +
         R"("})";
}

// A TTL counts when its record was used: in the alias chain 120, 90 and 100 give 90, while the 10
// of the unrelated name is left out.
TEST(DohAnswer, ReadsAddressesAndTheSmallestTtl) {
  const std::string nine = [] {
    std::string out;
    for (int i = 1; i <= 9; ++i) out += (i > 1 ? "," : "") + record("api.test", 1, "192.0.2." + std::to_string(i));
    return out;
  }();
  // The type here is the one asked of the parser, apart from the type written into the body, so a
  // case can make the two disagree.
  struct Case {
    const char* what;
    std::string body;
    int type;
    DohAnswer want;
  } cases[] = {
      {"two records, the smaller TTL", answerBody(record("api.test.", 1, "192.0.2.1", "40") + "," + record("API.test", 1, "192.0.2.2", "20")), 1,
       {{"192.0.2.1", "192.0.2.2"}, 20s}},
      {"CNAME chain leads to the alias's addresses; an unrelated name is ignored",
       answerBody(record("api.test.", 5, "edge.cdn.test.", "120") + "," + record("edge.cdn.test.", 5, "node.cdn.test", "90") + "," +
                  record("other.test", 1, "203.0.113.9", "10") + "," + record("node.cdn.test.", 1, "198.51.100.7", "100")),
       1, {{"198.51.100.7"}, 90s}},
      {"CNAME records out of order still chain", answerBody(record("b.test", 5, "c.test") + "," + record("api.test", 5, "b.test") + "," + record("c.test", 1, "192.0.2.3")), 1,
       {{"192.0.2.3"}, 60s}},
      {"a CNAME loop ends", answerBody(record("api.test", 5, "loop.test", "50") + "," + record("loop.test", 5, "api.test", "70") + "," + record("loop.test", 1, "192.0.2.9")), 1,
       {{"192.0.2.9"}, 50s}},
      {"A answer holding IPv6 text is ignored", answerBody(record("api.test", 1, "2001:db8::1") + "," + record("api.test", 1, "192.0.2.4")), 1,
       {{"192.0.2.4"}, 60s}},
      {"AAAA answer holding IPv4 text is ignored", answerBody(record("api.test", 28, "192.0.2.4") + "," + record("api.test", 28, "2001:DB8:0::5"), "api.test", 28), 28,
       {{"2001:db8::5"}, 60s}},
      {"fake-IP addresses and non-addresses are dropped",
       answerBody(record("api.test", 1, "198.18.0.1") + "," + record("api.test", 1, "198.19.255.1") + "," + record("api.test", 1, "api.test") + "," +
                  record("api.test", 1, "192.0.2.6")),
       1, {{"192.0.2.6"}, 60s}},
      {"nine addresses give eight", answerBody(nine), 1,
       {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8"}, 60s}},
      {"TTL clamped to 300 s and truncated", answerBody(record("api.test", 1, "192.0.2.1", "3600") + "," + record("api.test", 1, "192.0.2.2", "299.9")), 1,
       {{"192.0.2.1", "192.0.2.2"}, 299s}},
      {"a TTL that is not a number counts as 0", answerBody(record("api.test", 1, "192.0.2.1", R"("60")")), 1, {{"192.0.2.1"}, 0s}},
      {"Status 2", answerBody(record("api.test", 1, "192.0.2.1"), "api.test", 1, R"("Status":2)"), 1, {}},
      {"TC true", answerBody(record("api.test", 1, "192.0.2.1"), "api.test", 1, R"("Status":0,"TC":true)"), 1, {}},
      {"a question for another name", answerBody(record("api.test", 1, "192.0.2.1"), "other.test"), 1, {}},
      {"a question of another type", answerBody(record("api.test", 1, "192.0.2.1"), "api.test", 28), 1, {}},
      {"two questions",
       R"({"Status":0,"Question":[{"name":"api.test","type":1},{"name":"api.test","type":1}],"Answer":[)" + record("api.test", 1, "192.0.2.1") + "]}", 1, {}},
      {"no Answer array", R"({"Status":0,"Question":[{"name":"api.test","type":1}]})", 1, {}},
      {"more than 64 records", answerBody([] {
         // One usable record and 64 fillers make 65, one above the limit. The usable one comes
         // first, so the empty result shows that the whole answer is refused rather than cut to
         // its first 64 records.
         std::string out = record("api.test", 1, "192.0.2.1");
         for (int i = 0; i < 64; ++i) out += "," + record("pad.test", 16, "x");
         return out;
       }()),
       1, {}},
      {"not UTF-8", answerBody(record("api.test", 1, "192.0.2.1") + "," + record("caf\xc3\x28.test", 1, "192.0.2.2")), 1, {}},
      {"not JSON", "{\"Status\":0,", 1, {}},
      {"not an object", "[1,2]", 1, {}},
      {"body above 32768 bytes", answerBody(record("api.test", 1, "192.0.2.1")) + std::string(kMaxDohBodyBytes, ' '), 1, {}},
  };
  // The host differs from the bodies' "api.test" in case and final dot, so the cases that want
  // addresses also depend on names being compared without regard to either.
  for (const auto& c : cases) EXPECT_EQ(parseDohAnswer(c.body, "API.test.", c.type), c.want) << c.what;
}

}  // namespace
}  // namespace kq
