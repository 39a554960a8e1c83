/*
 * Turns channel values into bytes and back. Each value is a type byte followed by its payload, and
 * lists and maps nest further values after a count. Writer appends to a buffer, while Reader moves
 * a position through one and throws FormatException when the bytes do not fit the format. A method
 * call is two values in a row; a reply is an envelope byte with its values, or no bytes at all.
 * The decoders finish by checking that nothing is left over.
 */
#include "runner/embedding/standard_codec.h"

#include <cstring>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

// These numbers go over the wire, so changing one breaks the exchange with a peer that uses the
// old one. Reader rejects the unused numbers in the gaps.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kBytes = 8,
  kList = 12,
  kMap = 13,
};

// Keeps a reference to the buffer, which must outlive the writer. Calls append in order, so their
// sequence is the wire layout.
class Writer {
 public:
  explicit Writer(EncodableBytes& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }

  template <typename T>
  void little(T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    // Hosts here are little-endian (x86-64 Linux and Windows); the wire order is fixed anyway.
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(raw[i]);
  }

  // Short sizes take one byte; 254 and 255 are markers for a wider number. So 253 is written as
  // 253, 254 as 254 then FE 00, and 70000 as 255 then 70 11 01 00.
  void size(std::size_t n) {
    if (n < 254) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      little(static_cast<std::uint16_t>(n));
    } else {
      byte(255);
      little(static_cast<std::uint32_t>(n));
    }
  }

  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }

  void value(const EncodableValue& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            byte(kNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            // The type byte carries the truth value itself, so no payload follows.
            byte(x ? kTrue : kFalse);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            byte(kInt32);
            little(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            byte(kInt64);
            little(x);
          } else if constexpr (std::is_same_v<T, double>) {
            byte(kFloat64);
            little(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            byte(kString);
            size(x.size());
            raw(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, EncodableBytes>) {
            byte(kBytes);
            size(x.size());
            raw(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, EncodableList>) {
            byte(kList);
            size(x.size());
            for (const auto& item : x) value(item);
          } else {
            byte(kMap);
            // The count is of pairs, not values: a size of 2 is followed by four values, each key
            // directly before its item.
            size(x.size());
            for (const auto& [key, item] : x) {
              value(key);
              value(item);
            }
          }
        },
        v.variant());
  }

 private:
  EncodableBytes& out_;
};

// Keeps a reference to the input, which must outlive the reader. The position never passes the
// end, because each advance comes after a check of the bytes remaining.
class Reader {
 public:
  explicit Reader(const EncodableBytes& in) : in_(in) {}

  bool atEnd() const { return pos_ == in_.size(); }
  std::size_t remaining() const { return in_.size() - pos_; }

  void expectEnd() const {
    if (!atEnd()) throw FormatException("Message has trailing bytes");
  }

  std::uint8_t byte() {
    need(1);
    return in_[pos_++];
  }

  template <typename T>
  T little() {
    need(sizeof(T));
    T value;
    // Copying avoids an unaligned read, since a number can start at any offset in the message.
    std::memcpy(&value, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

  std::size_t size() {
    const std::uint8_t b = byte();
    if (b < 254) return b;
    if (b == 254) return little<std::uint16_t>();
    return little<std::uint32_t>();
  }

  EncodableValue value(int depth) {
    // Top-level values start at depth 0 and each list or map adds one. The limit bounds the
    // recursion, so a deeply nested message throws instead of exhausting the stack.
    if (depth > StandardMessageCodec::kMaxDepth) throw FormatException("Message nests too deeply");
    const std::uint8_t type = byte();
    switch (type) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32:
        return EncodableValue(little<std::int32_t>());
      case kInt64:
        return EncodableValue(little<std::int64_t>());
      case kFloat64:
        return EncodableValue(little<double>());
      case kString: {
        const std::size_t n = size();
        need(n);
        std::string text(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return EncodableValue(std::move(text));
      }
      case kBytes: {
        const std::size_t n = size();
        need(n);
        EncodableBytes bytes(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                             in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return EncodableValue(std::move(bytes));
      }
      case kList: {
        const std::size_t n = size();
        need(n);  // every element takes at least one byte
        EncodableList list;
        // The check above has capped n at the bytes remaining, so a huge count in a short message
        // throws before memory is reserved for it.
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
        return EncodableValue(std::move(list));
      }
      case kMap: {
        const std::size_t n = size();
        // A pair takes at least two bytes, so with 5 bytes left at most 2 pairs can follow.
        // Dividing avoids the overflow that doubling n could cause.
        if (n > remaining() / 2) throw FormatException("Message is truncated");
        EncodableMap map;
        for (std::size_t i = 0; i < n; ++i) {
          // Key and item are read in separate statements because the evaluation order of function
          // arguments is not fixed, and the key comes first on the wire.
          EncodableValue key = value(depth + 1);
          EncodableValue item = value(depth + 1);
          // Equivalence comes from the ordering of EncodableValue, so two NaN keys count as a
          // repeat, while an int32 1 and an int64 1 do not.
          if (!map.emplace(std::move(key), std::move(item)).second) throw FormatException("Message map repeats a key");
        }
        return EncodableValue(std::move(map));
      }
      default:
        throw FormatException("Message has an unknown value type " + std::to_string(type));
    }
  }

 private:
  void need(std::size_t n) const {
    // Comparing with the remainder, rather than adding n to the position, cannot overflow.
    if (n > remaining()) throw FormatException("Message is truncated");
  }

  const EncodableBytes& in_;
  std::size_t pos_ = 0;
};

std::string readString(Reader& reader) {
  EncodableValue v = reader.value(0);
  if (const auto* text = v.getIf<std::string>()) return *text;
  throw FormatException("Expected a string in the method envelope");
}

}  // namespace

EncodableBytes StandardMessageCodec::encode(const EncodableValue& value) {
  EncodableBytes out;
  Writer(out).value(value);
  return out;
}

EncodableValue StandardMessageCodec::decode(const EncodableBytes& bytes) {
  Reader reader(bytes);
  EncodableValue value = reader.value(0);
  reader.expectEnd();
  return value;
}

EncodableBytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  EncodableBytes out;
  Writer writer(out);
  // The method name is written as an ordinary string value. A call "hi" with null arguments
  // becomes 07 02 68 69 00.
  writer.value(EncodableValue(call.method));
  writer.value(call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const EncodableBytes& bytes) {
  Reader reader(bytes);
  MethodCall call;
  call.method = readString(reader);
  call.arguments = reader.value(0);
  reader.expectEnd();
  return call;
}

EncodableBytes StandardMethodCodec::encodeSuccess(const EncodableValue& value) {
  EncodableBytes out;
  Writer writer(out);
  // Envelope 0 marks success, so a result of true is sent as 00 01. Even a null result has bytes,
  // which keeps it apart from the empty "not implemented" reply.
  writer.byte(0);
  writer.value(value);
  return out;
}

EncodableBytes StandardMethodCodec::encodeError(const std::string& code, const std::optional<std::string>& message,
                                                const EncodableValue& details) {
  EncodableBytes out;
  Writer writer(out);
  writer.byte(1);
  writer.value(EncodableValue(code));
  // A missing message is written as null rather than left out, so an error always has three values
  // and the decoder can read them by position.
  writer.value(message ? EncodableValue(*message) : EncodableValue());
  writer.value(details);
  return out;
}

MethodReply StandardMethodCodec::decodeReply(const EncodableBytes& bytes) {
  MethodReply reply;
  // An empty reply is no error: it returns the default MethodReply, which callers see as "not
  // implemented".
  if (bytes.empty()) return reply;
  Reader reader(bytes);
  const std::uint8_t envelope = reader.byte();
  if (envelope == 0) {
    reply.kind = MethodReply::Kind::success;
    reply.value = reader.value(0);
  } else if (envelope == 1) {
    reply.kind = MethodReply::Kind::error;
    reply.errorCode = readString(reader);
    EncodableValue message = reader.value(0);
    if (const auto* text = message.getIf<std::string>()) {
      reply.errorMessage = *text;
    } else if (!message.isNull()) {
      // Null leaves errorMessage as it was constructed; a value of another type makes the whole
      // reply invalid.
      throw FormatException("Expected a string or null error message");
    }
    reply.errorDetails = reader.value(0);
  } else {
    throw FormatException("Unknown reply envelope " + std::to_string(envelope));
  }
  reader.expectEnd();
  return reply;
}

}  // namespace kq
