#pragma once
// The binary codec of the method channels: one type byte per value, little-endian numbers, and
// compact sizes (< 254 in one byte, 254 + uint16, 255 + uint32). Decoding is strict: unknown type
// bytes, truncated data, sizes beyond the buffer, nesting deeper than kMaxDepth and trailing bytes
// throw kq::FormatException.
#include <optional>
#include <string>

#include "runner/embedding/encodable_value.h"

namespace kq {

class StandardMessageCodec {
 public:
  static constexpr int kMaxDepth = 64;

  static EncodableBytes encode(const EncodableValue& value);
  static EncodableValue decode(const EncodableBytes& bytes);
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// The reply of a method call: a success value, an error (code, message, details), or not
// implemented (an empty reply).
struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  EncodableValue value;                 // success
  std::string errorCode;                // error
  std::optional<std::string> errorMessage;
  EncodableValue errorDetails;
};

class StandardMethodCodec {
 public:
  static EncodableBytes encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const EncodableBytes& bytes);

  // Envelopes: 0 + value for success, 1 + code + message + details for an error. Not implemented
  // is the empty reply.
  static EncodableBytes encodeSuccess(const EncodableValue& value);
  static EncodableBytes encodeError(const std::string& code, const std::optional<std::string>& message,
                                    const EncodableValue& details);
  static MethodReply decodeReply(const EncodableBytes& bytes);
};

}  // namespace kq
