#include "client/foundation/values/json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonDocument, DecodeJsonDocumentAcceptsAndYieldsWhatDecodeJsonDoes) {
  const std::string texts[] = {
      R"({"version":1,"envelopes":[{"b":"plain","a":[1,-2,3.5,1e3,-0.0,18446744073709551615,-9223372036854775808]}]})",
      " \t\r\n{ \"a\" : [ true , false , null ] , \"b\" : { } , \"c\" : [ ] } \n",
      R"({"dup":1,"x":2,"dup":3})",
      R"(["esc\"aped\\", "\u00e9\ud83d\ude00", "tab\tnew\n", "ünï 中文", "\/"])",
      "\xEF\xBB\xBF[1]",
      R"("\ud800")",
      "12345678901234567890123",
      // Refused by both.
      "",
      "   ",
      "[1 2]",
      "[1,]",
      "[,]",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({a:1})",
      "[1true]",
      "[tru]",
      "[01]",
      "[1.]",
      "[-]",
      "[+1]",
      "{} x",
      "\"open",
      "[\"ends in a backslash\\",
      "[\"raw\ttab\"]",
      "[\"bad \xff byte\"]",
      "[\"cut \xe4\xb8\"]",
      "\xEF\xBB[1]",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : texts) {
    std::optional<std::string> library, ours;
    try {
      library = decodeJson(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const FormatException&) {
    }
    try {
      ours = decodeJsonDocument(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const FormatException&) {
    }
    EXPECT_EQ(ours, library) << text;
  }
  const std::string blob(300000, 'x');
  EXPECT_EQ(decodeJsonDocument("{\"blob\":\"" + blob + "\"}"), Json({{"blob", blob}}));
}

TEST(JsonDocument, EncodeJsonCompactWritesTheLibrarysBytes) {
  const Json rows[] = {
      Json::object(),
      Json::array(),
      nullptr,
      Json{{"b", 1}, {"a", {true, false, nullptr}}, {"nested", {{"x", Json::array()}, {"y", Json::object()}}}},
      Json{{"quote\"key", "back\\slash"}, {"tab", "a\tb\n\x01"}, {"del", "\x7f"}},
      Json{{"ünï", "中文 text"}, {"bad", std::string("\xff\xc3(")}, {"cut", std::string("ab\xe4\xb8")}},
      Json{{"ints", {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}},
           {"floats", {2.5, -0.0, 1e300, 3.0, 0.1}},
           {"nan", std::numeric_limits<double>::quiet_NaN()}},
      Json(std::string(200000, 'x')),
  };
  for (const Json& row : rows) {
    EXPECT_EQ(encodeJsonCompact(row), row.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace kq
