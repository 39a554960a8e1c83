#include "client/foundation/values/value_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(ValueReaders, ToStringOrNull) {
  const struct {
    Json in;
    std::optional<std::string> want;
  } rows[] = {
      {nullptr, std::nullopt},
      {"  as is ", "  as is "},
      {42, "42"},
      {-7, "-7"},
      {true, "true"},
      {false, "false"},
      {3.0, "3.0"},
      {2.5, "2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json{{"k", 1}}, "{\"k\":1}"},
  };
  for (const auto& r : rows) EXPECT_EQ(toStringOrNull(r.in), r.want) << r.in.dump();
}

TEST(ValueReaders, NonEmptyTrimmedStringTrimsEveryBlank) {
  EXPECT_EQ(nonEmptyTrimmedString(Json("\xEF\xBB\xBF a\xC2\xA0\t")), "a");
  EXPECT_EQ(nonEmptyTrimmedString(Json("\xE3\x80\x80 \xE2\x80\xA8")), std::nullopt);
  EXPECT_EQ(nonEmptyTrimmedString(Json(nullptr)), std::nullopt);
  EXPECT_EQ(nonEmptyTrimmedString(Json(12)), "12");
  // A lone invalid byte is not blank and is kept.
  EXPECT_EQ(nonEmptyTrimmedString(Json(std::string(" \xFF "))), std::string("\xFF"));
}

TEST(ValueReaders, ToIntOrNull) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    Json in;
    std::optional<std::int64_t> want;
  } rows[] = {
      {nullptr, std::nullopt},
      {7, 7},
      {3.9, 3},
      {-3.9, -3},
      {" 42 ", 42},
      {"+5", 5},
      {"4.2", std::nullopt},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin},
      {"0x8000000000000000", std::nullopt},
      {Json(std::uint64_t{18446744073709551615u}), std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {true, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(toIntOrNull(r.in), r.want) << r.in.dump();
}

TEST(ValueReaders, ParseLooseBool) {
  const struct {
    Json in;
    std::optional<bool> want;
  } rows[] = {
      {"1", true},     {"true", true},   {"YES", true},     {"ON", true},   {"0", false},
      {"False", false}, {"no", false},   {"off", false},    {" yes", std::nullopt},
      {"maybe", std::nullopt}, {nullptr, std::nullopt}, {true, true}, {0, false}, {2, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseLooseBool(r.in), r.want) << r.in.dump();
  EXPECT_EQ(parseLooseBool(std::optional<std::string>()), std::nullopt);
}

TEST(ValueReaders, AsStringKeyedMapIsTheSameObject) {
  const Json map = {{"a", 1}};
  EXPECT_EQ(asStringKeyedMap(map), &map);
  EXPECT_EQ(asStringKeyedMap(Json::array()), nullptr);
  EXPECT_EQ(asStringKeyedMap(Json("x")), nullptr);
}

TEST(ValueReaders, DecodeJson) {
  EXPECT_EQ(decodeJson(R"({"b":1,"a":[true]})").dump(), R"({"b":1,"a":[true]})");
  EXPECT_THROW(decodeJson("{"), FormatException);
  EXPECT_THROW(decodeJson(""), FormatException);
  EXPECT_THROW(decodeJson(std::string(600, '[') + std::string(600, ']')), FormatException);
  EXPECT_NO_THROW(decodeJson(std::string(100, '[') + std::string(100, ']')));
}

// The outermost list or map is level 0; one opened below level kMaxJsonDepth fails. Brackets
// inside strings are text, escaped quotes included.
TEST(ValueReaders, DecodeJsonDepthLimit) {
  const auto nested = [](int levels, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "1" : inner;
    for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    bool decodes;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth + 1), true},
      {"one past the limit", nested(kMaxJsonDepth + 2), false},
      {"brackets in a string", nested(3, "\"" + std::string(600, '[') + "\""), true},
      {"brackets after an escaped quote", nested(3, "\"\\\"" + std::string(600, '{') + "\""), true},
      {"an escaped backslash ends before the quote", "[\"\\\\\", " + nested(kMaxJsonDepth + 1) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decodes) {
      EXPECT_NO_THROW(decodeJson(c.text));
    } else {
      EXPECT_THROW(decodeJson(c.text), FormatException);
    }
  }
}

TEST(ValueReaders, LookupHelpers) {
  const Json map = {{"a", nullptr}, {"b", "x"}, {"m", {{"k", 1}}}, {"f", "true"}, {"t", true}};
  EXPECT_EQ(firstNonNull(map, {"a", "b"}), "x");
  EXPECT_TRUE(firstNonNull(map, {"a", "zz"}).is_null());
  EXPECT_EQ(firstMap(map, {"b", "m"}), &map["m"]);
  EXPECT_TRUE(valueAt(Json("not a map"), "a").is_null());
  EXPECT_TRUE(isFlagSet(map, "t"));
  EXPECT_FALSE(isFlagSet(map, "f"));
}

TEST(ValueReaders, ParseAlpnList) {
  using L = std::vector<std::string>;
  const struct {
    Json in;
    std::optional<L> want;
  } rows[] = {
      {nullptr, std::nullopt},
      {" h3 , ,h2", L{"h3", "h2"}},
      {Json::array({"h2", " ", 1}), L{"h2", "1"}},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {Json::array(), std::nullopt},
      {"10.0.0.0/8", L{"10.0.0.0/8"}},
  };
  for (const auto& r : rows) EXPECT_EQ(parseAlpnList(r.in), r.want) << r.in.dump();
  EXPECT_EQ(splitTrimmedCommaList(""), L{});
}

}  // namespace
}  // namespace kq
