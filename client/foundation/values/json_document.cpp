#include "client/foundation/values/json_document.h"

#include <array>
#include <cstring>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Printable ASCII without a quote or a backslash: text the library copies unchanged both ways.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

const char* skipPlain(const char* at, const char* end) {
  while (at != end && kPlainByte[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

bool isPlainText(std::string_view text) { return skipPlain(text.data(), text.data() + text.size()) == text.data() + text.size(); }

std::string libraryText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void appendText(std::string& out, const std::string& text) {
  if (isPlainText(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out.append(libraryText(Json(text)));
  }
}

// Recursion is bounded: decoded documents nest at most kMaxJsonDepth levels.
void appendCompact(std::string& out, const Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out.push_back(',');
      appendText(out, it.key());
      out.push_back(':');
      appendCompact(out, it.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out.push_back(',');
      appendCompact(out, *it);
    }
    out.push_back(']');
  } else if (value.is_string()) {
    appendText(out, value.get_ref<const std::string&>());
  } else {
    out.append(libraryText(value));
  }
}

}  // namespace

namespace {

// A recursive reader that takes plain texts in one copy and hands every other token (numbers,
// texts with escapes or non-ASCII bytes) to the library, so it accepts and yields exactly what
// the library's parser does; like decodeJson it refuses lists and maps nested deeper than
// kMaxJsonDepth, which also bounds its own recursion.
class PlainTextReader {
 public:
  explicit PlainTextReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) at_ += 3;  // the library skips a byte-order mark too
  }

  Json document() {
    Json value = readValue();
    skipBlank();
    if (at_ != end_) fail("unexpected content after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) const { throw FormatException(std::string("JSON parse error: ") + what); }

  void skipBlank() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(char c) {
    skipBlank();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  static Json library(const char* from, const char* to) {
    try {
      return Json::parse(from, to);
    } catch (const Json::exception& e) {
      throw FormatException(e.what());
    }
  }

  std::string readText() {
    const char* open = at_++;
    const char* stop = skipPlain(at_, end_);
    if (stop != end_ && *stop == '"') {
      std::string text(at_, stop);
      at_ = stop + 1;
      return text;
    }
    // Escapes or other bytes: find the closing quote and let the library decode the token.
    for (at_ = stop; at_ != end_ && *at_ != '"'; ++at_) {
      if (*at_ == '\\' && ++at_ == end_) break;
    }
    if (at_ == end_) fail("unterminated text");
    ++at_;
    return library(open, at_).get<std::string>();
  }

  Json readValue() {
    skipBlank();
    if (at_ == end_) fail("unexpected end of input");
    if ((*at_ == '{' || *at_ == '[') && depth_ > kMaxJsonDepth) {
      throw FormatException("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    switch (*at_) {
      case '{': {
        ++at_;
        const Nested nested(depth_);
        Json object = Json::object();
        if (take('}')) return object;
        do {
          skipBlank();
          if (at_ == end_ || *at_ != '"') fail("expected a key");
          std::string key = readText();
          if (!take(':')) fail("expected ':'");
          object[key] = readValue();
        } while (take(','));
        if (!take('}')) fail("expected ',' or '}'");
        return object;
      }
      case '[': {
        ++at_;
        const Nested nested(depth_);
        Json array = Json::array();
        if (take(']')) return array;
        do {
          array.push_back(readValue());
        } while (take(','));
        if (!take(']')) fail("expected ',' or ']'");
        return array;
      }
      case '"': return readText();
      default: {
        const char* from = at_;
        while (at_ != end_ && std::strchr("0123456789+-.eEtrufalsn", *at_) != nullptr && *at_ != '\0') ++at_;
        if (from == at_) fail("unexpected character");
        return library(from, at_);
      }
    }
  }

  struct Nested {
    explicit Nested(int& depth) : depth_(++depth) {}
    ~Nested() { --depth_; }
    int& depth_;
  };

  const char* at_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace

Json decodeJsonDocument(std::string_view text) { return PlainTextReader(text).document(); }

std::string encodeJsonCompact(const Json& value) {
  std::string out;
  appendCompact(out, value);
  return out;
}


}  // namespace kq
