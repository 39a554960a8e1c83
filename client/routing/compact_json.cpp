/*
 * Serialises an ordered JSON tree in two recursive walks: one guesses the length so the buffer can
 * be reserved, the other appends the text. Strings take one of three routes, from a plain copy
 * through hand-written escaping to the library's own dump for broken UTF-8. Floats also go to the
 * library, so that their digits match its output.
 */
#include "client/routing/compact_json.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Bytes from 0x80 up need no escape, but they must be checked as UTF-8 first, so they leave the
// fast path. The loop variable is unsigned because a signed char would make those bytes negative.
bool isPlain(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  return true;
}

void writeString(std::string& out, const std::string& s) {
  if (isPlain(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Must come before the escaping loop, which copies bytes from 0x80 up unchanged.
  if (!isValidUtf8(s)) {
    // Rare: let the library apply its own replacement rules.
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <typename T>
void writeInteger(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code is not read.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        write(out, value);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: writeInteger(out, v.get<std::int64_t>()); break;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit in
    // int64_t.
    case Json::value_t::number_unsigned: writeInteger(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += v.dump(); break;
    case Json::value_t::null: out += "null"; break;
    default: out += v.dump(); break;
  }
}

// A first pass sizes the output so that the text is written into one allocation.
std::size_t estimate(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::size_t n = 2;
      // The 4 stands for two quotes, a colon and a comma. Escapes are not counted; if they outgrow
      // the reservation, the string simply grows.
      for (const auto& [key, value] : v.items()) n += key.size() + 4 + estimate(value);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& element : v) n += 1 + estimate(element);
      return n;
    }
    case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    default: return 24;
  }
}

}  // namespace

Json objectWithRoom(std::size_t fields) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(fields);
  return object;
}

std::string writeCompactJson(const Json& value) {
  std::string out;
  out.reserve(estimate(value));
  write(out, value);
  return out;
}

}  // namespace kq
