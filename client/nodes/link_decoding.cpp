/*
 * Turns the raw text of a share link into checked strings and JSON: base64 bodies, escaped
 * fragments, queries and loosely typed values. The strict decoders report failure as an empty
 * optional or a FormatException, and the lenient wrappers turn that into no value, the input
 * itself or an empty array. A query goes through tolerantQueryMap once, and the lookup helpers
 * then read the resulting object of strings. No state is kept between calls.
 */
#include "client/nodes/link_decoding.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64Strict(std::string_view text) {
  auto bytes = base64Decode(text, Base64Alphabet::either);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string decodeBase64Url(std::string_view text) {
  std::string normalized(text);
  for (char& c : normalized) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (normalized.size() % 4 != 0) normalized.push_back('=');
  auto decoded = decodeBase64Strict(normalized);
  if (!decoded) throw FormatException("Invalid base64 or UTF-8 text");
  return std::move(*decoded);
}

std::optional<std::string> optionalBase64Text(std::string_view text) {
  try {
    // Blanks must go first because the padding is worked out from the length: "QUI " would count
    // as 4 and get no "=", while "QUI" gets one.
    return decodeBase64Url(trimBlank(text));
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%41" passes at i = 0 because 2 < 3, while
      // "%4" has size 2 and is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      escaped = true;
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // The check waits for the whole result, since one character can span several escapes, as in
  // "%C3%A9". Text without an escape is returned without it.
  if (escaped && !isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string tryDecodeUri(std::string_view text) {
  auto decoded = percentDecode(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::string fragmentName(std::string_view fragment, std::string_view defaultName) {
  if (fragment.empty()) return std::string(defaultName);
  return tryDecodeUri(fragment);
}

Json tolerantQueryMap(std::string_view query) {
  Json map = Json::object();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Decoding follows the split, so an escaped %26 or %3D stays inside its key or value instead
    // of cutting it.
    const auto key = percentDecode(piece.substr(0, eq), true);
    // A piece without "=" is kept with an empty value: "a&b=1=2" gives a = "" and b = "1=2".
    const auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(piece.substr(eq + 1), true);
    if (!key || !value || key->empty()) continue;
    map[*key] = *value;
  }
  return map;
}

std::optional<Json> optionalJsonValue(const std::optional<std::string>& text) {
  if (!text || trimBlank(*text).empty()) return std::nullopt;
  try {
    return decodeJson(*text);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

std::optional<std::string> joinedText(const Json& value) {
  if (value.is_array()) {
    std::string joined;
    for (const auto& element : value) {
      const auto text = toStringOrNull(element);
      const auto piece = text ? trimBlank(*text) : std::string_view();
      if (piece.empty()) continue;
      if (!joined.empty()) joined += ",";
      joined += piece;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return nonEmptyTrimmedString(value);
}

Json capsFromQueryValue(const std::optional<std::string>& text) {
  const auto value = optionalJsonValue(text);
  return value ? Json(normalizeNodeCaps(*value)) : Json::array();
}

std::optional<std::string> firstPresent(const Json& map, std::initializer_list<std::string_view> keys) {
  const Json& value = firstNonNull(map, keys);
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::optional<std::string> firstNotEmpty(const Json& map, std::initializer_list<std::string_view> keys) {
  auto value = firstPresent(map, keys);
  // An empty value ends the lookup with none; later keys are not tried after it.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace kq
