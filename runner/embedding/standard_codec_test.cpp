/*
 * Pins the channel encoding from three sides: values are encoded and compared with literal bytes,
 * decoded again and compared with the original, and broken buffers must throw. The message codec
 * is tested first, since the method codec's calls and envelopes carry its values. Byte literals
 * matter here because a round trip alone would still pass if encoder and decoder changed together
 * in the same way.
 */
#include "runner/embedding/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

struct RoundTrip {
  const char* name;
  EncodableValue value;
  // Written out by hand, with the type byte first. Rows without bytes cover values whose encoding
  // is too long to spell out usefully.
  EncodableBytes bytes;  // empty: only the round trip is checked
};

TEST(StandardMessageCodec, RoundTripsEveryTypeWithItsExactEncoding) {
  // 300 is above 253, the largest size that fits in one byte, so this text needs the 16-bit form.
  const std::string longText(300, 'x');
  const std::vector<RoundTrip> table = {
      {"null", EncodableValue(), {0}},
      {"true", EncodableValue(true), {1}},
      {"false", EncodableValue(false), {2}},
      {"int32", EncodableValue(std::int32_t{-2}), {3, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64", EncodableValue(std::int64_t{1} << 40), {4, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"float64", EncodableValue(1.5), {6, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"string utf8", EncodableValue(std::string("h\xC3\xA9")), {7, 3, 'h', 0xC3, 0xA9}},
      {"bytes", EncodableValue(EncodableBytes{0, 255}), {8, 2, 0, 255}},
      {"list", EncodableValue(EncodableList{EncodableValue(), EncodableValue(true)}), {12, 2, 0, 1}},
      {"map", EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(std::int32_t{1})}}),
       {13, 1, 7, 1, 'k', 3, 1, 0, 0, 0}},
      {"long string uses a 16-bit size", EncodableValue(longText), {}},
      {"nested", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(EncodableList{EncodableValue(
                                                                      EncodableMap{{EncodableValue(std::int64_t{7}),
                                                                                    EncodableValue(-0.0)}})})}}),
       {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const EncodableBytes encoded = StandardMessageCodec::encode(row.value);
    if (!row.bytes.empty()) {
      EXPECT_EQ(encoded, row.bytes);
    }
    const EncodableValue decoded = StandardMessageCodec::decode(encoded);
    // Compares the held alternative as well as the value, so that an int32 coming back as an int64
    // is reported as a change of type.
    EXPECT_EQ(decoded.index(), row.value.index());
    EXPECT_EQ(decoded, row.value);
  }
  // Byte 0 is the string type, 7; byte 1 is the marker saying that a 16-bit size follows.
  EXPECT_EQ(StandardMessageCodec::encode(EncodableValue(longText))[1], 254);
}

// The number 5 goes in as three different types, and each must come back as the type it went in
// as.
TEST(StandardMessageCodec, KeepsIntegerAndFloatKindsApart) {
  const EncodableValue decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(EncodableValue(
      EncodableList{EncodableValue(std::int32_t{5}), EncodableValue(std::int64_t{5}), EncodableValue(5.0)})));
  const auto& list = *decoded.getIf<EncodableList>();
  EXPECT_NE(list[0].getIf<std::int32_t>(), nullptr);
  EXPECT_NE(list[1].getIf<std::int64_t>(), nullptr);
  EXPECT_NE(list[2].getIf<double>(), nullptr);
  // NaN is unequal to itself, so it can't be a row in the table above, which compares with
  // EXPECT_EQ. getIf() returns a pointer, and [0] reads the double behind it.
  const double nan = StandardMessageCodec::decode(StandardMessageCodec::encode(
                                                      EncodableValue(std::numeric_limits<double>::quiet_NaN())))
                         .getIf<double>()[0];
  EXPECT_TRUE(std::isnan(nan));
}

TEST(StandardMessageCodec, RejectsMalformedInput) {
  EncodableBytes deep;
  // Each {12, 1} opens a list holding one element. The loop runs kMaxDepth + 2 times, so 66 lists
  // are nested for a limit of 64.
  for (int i = 0; i <= StandardMessageCodec::kMaxDepth + 1; ++i) deep.insert(deep.end(), {12, 1});
  // The innermost element is a null, which completes the data and leaves depth as the only reason
  // to refuse it.
  deep.push_back(0);
  // Each row breaks one rule. In the repeated key row, for example, the map announces two entries
  // and both have null as key, first with true, then with false.
  const std::vector<std::pair<const char*, EncodableBytes>> table = {
      {"empty", {}},
      {"unknown type", {9}},
      {"truncated int32", {3, 1, 2}},
      {"string longer than the buffer", {7, 5, 'a'}},
      {"32-bit size beyond the buffer", {8, 255, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"list count beyond the buffer", {12, 200, 0}},
      {"map count beyond the buffer", {13, 3, 0, 0}},
      {"repeated map key", {13, 2, 0, 1, 0, 2}},
      {"trailing bytes", {0, 0}},
      {"nesting too deep", deep},
  };
  for (const auto& [name, bytes] : table) {
    SCOPED_TRACE(name);
    EXPECT_THROW(StandardMessageCodec::decode(bytes), FormatException);
  }
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopes) {
  const MethodCall call{"setPhysicalWindowBounds",
                        EncodableValue(EncodableMap{{EncodableValue("x"), EncodableValue(10.5)}})};
  const MethodCall decoded = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  EXPECT_EQ(decoded.method, call.method);
  EXPECT_EQ(decoded.arguments, call.arguments);

  const MethodReply ok = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeSuccess(EncodableValue(true)));
  EXPECT_EQ(ok.kind, MethodReply::Kind::success);
  EXPECT_EQ(ok.value, EncodableValue(true));

  const MethodReply error = StandardMethodCodec::decodeReply(
      StandardMethodCodec::encodeError("CODE", std::string("text"), EncodableValue(std::int32_t{3})));
  EXPECT_EQ(error.kind, MethodReply::Kind::error);
  EXPECT_EQ(error.errorCode, "CODE");
  EXPECT_EQ(error.errorMessage, "text");
  EXPECT_EQ(error.errorDetails, EncodableValue(std::int32_t{3}));

  // Empty braces give a null value for the details. A missing message must stay distinct from an
  // empty string.
  const MethodReply noMessage = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeError("C", std::nullopt, {}));
  EXPECT_FALSE(noMessage.errorMessage.has_value());
  EXPECT_EQ(StandardMethodCodec::decodeReply({}).kind, MethodReply::Kind::notImplemented);

  // In order: an unknown envelope byte, a success without its value, an error whose code is the
  // int32 1 instead of a string, and a success holding null with one byte too many.
  for (const EncodableBytes& bad : std::vector<EncodableBytes>{{2}, {0}, {1, 3, 1, 0, 0, 0, 0, 0}, {0, 0, 0}}) {
    EXPECT_THROW(StandardMethodCodec::decodeReply(bad), FormatException);
  }
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall({3, 1, 0, 0, 0, 0}), FormatException);  // name not a string
}

}  // namespace
}  // namespace kq
