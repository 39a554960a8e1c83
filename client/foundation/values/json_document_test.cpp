#include "client/foundation/values/json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <algorithm>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The library's compact text of what `decode` made of `text`; none when it refused.
template <typename Decode>
std::optional<std::string> decoded(Decode decode, const std::string& text) {
  try {
    return decode(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}
const auto library = [](const std::string& text) { return decodeJson(text); };
const auto ours = [](const std::string& text) { return decodeJsonDocument(text); };

// Texts both readers accept, then texts both refuse.
const std::vector<std::string>& edgeTexts() {
  static const std::vector<std::string> texts = {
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
  return texts;
}

// A source that hands the text over in pieces of at most `piece` bytes.
JsonTextSource inPieces(const std::string& text, std::size_t piece) {
  return [&text, piece, at = std::size_t{0}](char* into, std::size_t room) mutable {
    const std::size_t n = std::min({piece, room, text.size() - at});
    text.copy(into, n, at);
    at += n;
    return n;
  };
}

TEST(JsonDocument, DecodeJsonDocumentAcceptsAndYieldsWhatDecodeJsonDoes) {
  const std::vector<std::string>& texts = edgeTexts();
  for (const std::string& text : texts) EXPECT_EQ(decoded(ours, text), decoded(library, text)) << text;
  // Raw UTF-8 at each edge of what the library takes: the first and last of each lead's range,
  // overlong forms, surrogates, above U+10FFFF, cut sequences, and between plain runs.
  const std::string sequences[] = {
      "\xc2\x80", "\xdf\xbf", "\xc0\xaf", "\xc1\xbf", "\xc2\x7f", "\xc2\xc0", "\xe0\xa0\x80", "\xe0\x9f\xbf",
      "\xe1\x80\x80", "\xec\xbf\xbf", "\xed\x9f\xbf", "\xed\xa0\x80", "\xee\x80\x80", "\xef\xbf\xbf",
      "\xef\xbf", "\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf", "\xf3\xbf\xbf\xbf", "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf0\x90\x80", "\x80", "\xbf", "\xfe", "\xc3\xa9\xc3\xa9\xc3\xa9"};
  for (const std::string& sequence : sequences) {
    for (const std::string& text : {"[\"" + sequence + "\"]", "[\"plain " + sequence + " plain\"]",
                                    "[\"" + sequence + "\\n\"]", "[\"" + sequence}) {
      EXPECT_EQ(decoded(ours, text), decoded(library, text)) << testing::PrintToString(text);
    }
  }
  const std::string blob(300000, 'x');
  EXPECT_EQ(decodeJsonDocument("{\"blob\":\"" + blob + "\"}"), Json({{"blob", blob}}));
  // Integers keep the library's number types too (unsigned unless negative), at every length.
  const std::string integers =
      "[0,-0,7,-7,999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000,"
      "9223372036854775807,9223372036854775808,-9223372036854775809,18446744073709551616,true,false,null]";
  const Json fast = decodeJsonDocument(integers);
  const Json slow = decodeJson(integers);
  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(fast[i].type(), slow[i].type()) << slow[i].dump();
    EXPECT_EQ(fast[i].dump(), slow[i].dump());
  }
}

TEST(JsonDocument, ASourceInPiecesReadsAsTheWholeText) {
  // Every token may be cut anywhere, byte-order mark and escapes included; a token longer than the
  // window grows it.
  std::vector<std::string> texts = edgeTexts();
  texts.push_back(R"({"blob":")" + std::string(300000, 'x') + R"(","esc":")" + std::string(100000, 'y') + R"(\n","n":-12345})");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7000}, std::size_t{1} << 20}) {
    for (const std::string& text : texts) {
      const auto pieces = [&](const std::string& input) { return decodeJsonDocument(inPieces(input, piece)); };
      EXPECT_EQ(decoded(pieces, text), decoded(library, text)) << piece << ": " << text.substr(0, 80);
    }
  }
}

TEST(JsonDocument, TextsOfEveryLengthAndStopByteAreReadAndWrittenAsTheLibraryDoes) {
  // Plain runs are taken eight bytes at a time: each byte that ends a run, at each place in and
  // around a block, must still end it.
  const std::string stops[] = {"\"", "\\", std::string(1, '\x1f'), std::string(1, '\0'), "\x7f", "\xc3\xa9", "\xff"};
  for (const std::string& stop : stops) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string text = std::string(before, 'a') + stop + std::string(before % 9, 'b');
      const Json value(text);
      const std::string encoded = encodeJsonCompact(value);
      EXPECT_EQ(encoded, value.dump(-1, ' ', false, Json::error_handler_t::replace)) << before;
      EXPECT_EQ(decoded(ours, encoded), decoded(library, encoded)) << before;
      // The raw bytes inside quotes, as a damaged file could hold them.
      const std::string raw = "[\"" + text + "\"]";
      EXPECT_EQ(decoded(ours, raw), decoded(library, raw)) << before;
    }
  }
}

TEST(JsonDocument, AStreamedListHandsOverTheElementsItsDocumentWouldHold) {
  // Each element is read into the previous one's storage: rows that grow, shrink, reorder, change
  // type or repeat a key must each still come out as the library reads them.
  const std::string texts[] = {
      R"({"rows":[{"id":"a","n":1,"tags":["x","y"]},{"id":"b","tags":["z"]},{"n":2,"id":"c"},)"
      R"({"id":"d","n":3,"tags":[],"more":{"k":[1,{"z":null}]}},{"id":"e","n":4,"tags":["w","v","u"]},)"
      R"([1,"two"],"plain",7,{"id":"esc\u00e9\"d","id":"again","n":"5"},{},{"tags":{"not":"a list"}}],"other":[1,2]})",
      R"({"rows":"no list","rows":[{"a":1}],"nested":{"rows":[5]}})",
      R"({"rows":[{"a":1}],"rows":7})",
      R"({"rows":[{"a":1}],"rows":[{"b":2}]})",
      R"([{"rows":[1]}])",
      R"( { "rows" : [ ] , "n" : 1 } )",
      // Refused by both, after some elements were handed over.
      R"({"rows":[{"a":1},]})",
      R"({"rows":[{"a":1}])",
      R"({"rows":[{"a":1} {"b":2}]})",
      "{\"rows\":[" + std::string(600, '[') + std::string(600, ']') + "]}",
  };
  for (const std::string& text : texts) {
    std::map<std::string, Json> handed;
    const JsonListStream lists{[&](const std::string& key) {
                                 if (key != "rows" && key != "other") return false;
                                 handed[key] = Json::array();
                                 return true;
                               },
                               [&](const std::string& key, const Json& element) { handed[key].push_back(element); }};
    const auto streamed = [&](const std::string& input) {
      Json document = decodeJsonDocument(input, lists);
      for (auto& [key, list] : handed) {
        Json& member = document[key];
        if (!member.is_array()) continue;  // a repeated key's last value was no list
        EXPECT_TRUE(member.empty()) << key;
        member = list;
      }
      return document;
    };
    EXPECT_EQ(decoded(streamed, text), decoded(library, text)) << text;
  }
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
    EXPECT_EQ(encodedJsonSize(row), encodeJsonCompact(row).size()) << row.dump();
  }
}

}  // namespace
}  // namespace kq
