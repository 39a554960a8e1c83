/*
 * Holds writeCompactJson to the library's dump in replace mode, over integers up to the unsigned
 * 64-bit maximum, floats, empty containers, control characters, multi-byte text, broken UTF-8 in
 * values and keys, and bare top-level values.
 */
#include "client/routing/compact_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(CompactJson, SameTextAsTheLibrary) {
  const Json rows[] = {
      Json::parse(R"({"b":1,"a":[true,false,null,-7,18446744073709551615,2.5,1e300,0.1],"c":{}, "d":[]})"),
      Json{{"esc", "q\"b\\s\b\f\n\r\t\x01\x1f\x7f/"}, {"utf8", "\xE2\x86\x92 \xF0\x9F\x98\x80"}},
      Json{{"bad", std::string("a\xFF" "b\xE2\x86")}, {std::string("k\xC0"), 1}},
      Json("plain"),
      Json(3.0),
  };
  for (const auto& row : rows)
    EXPECT_EQ(writeCompactJson(row), row.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace
}  // namespace kq
