#include "client/telemetry/pending_flows_document.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/json_document.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::array<bool, 256> kBracketOrQuote = [] {
  std::array<bool, 256> marks{};
  for (const char c : std::string_view("\"{}[]")) marks[static_cast<unsigned char>(c)] = true;
  return marks;
}();

// A forward walk over JSON text that finds where values begin and end without decoding them.
class Walker {
 public:
  Walker(const char* at, const char* end) : begin_(at), at_(at), end_(end) {}

  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
  bool atEnd() const { return at_ == end_; }

  void blank() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(char c) {
    blank();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool peek(char c) {
    blank();
    return at_ != end_ && *at_ == c;
  }

  // At a quote: past the closing one. Most of a summary's bytes are long texts, whose closing
  // quote and any backslash before it are found with memchr; short ones are crossed byte by byte.
  bool skipText() {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    for (const char* shortEnd = at_ + std::min<std::ptrdiff_t>(end_ - at_, 16); at_ != shortEnd; ++at_) {
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ == '\\') break;
    }
    const char* quote = nullptr;  // the next quote not known to be escaped
    for (;;) {
      if (!quote || quote < at_) {
        quote = static_cast<const char*>(std::memchr(at_, '"', static_cast<std::size_t>(end_ - at_)));
        if (!quote) return false;
      }
      const auto* escape = static_cast<const char*>(std::memchr(at_, '\\', static_cast<std::size_t>(quote - at_)));
      if (!escape) {
        at_ = quote + 1;
        return true;
      }
      if (end_ - escape < 2) return false;
      at_ = escape + 2;  // the escaped byte, a quote included
    }
  }

  // One value: a text, a run of number and literal bytes, or a list or map crossed by its
  // brackets and texts alone (what lies between is checked when the value is decoded).
  bool skipValue() {
    blank();
    if (at_ == end_) return false;
    if (*at_ == '"') return skipText();
    if (*at_ != '{' && *at_ != '[') return skipToken();
    std::vector<char> open;  // the closing bracket of each list or map the walk is inside
    for (;;) {
      while (at_ != end_ && !kBracketOrQuote[static_cast<unsigned char>(*at_)]) ++at_;
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '"') {
        if (!skipText()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        open.push_back(c == '{' ? '}' : ']');
      } else {
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
  }

  // A member's key and its colon; the key's span is [from, to).
  bool memberKey(std::size_t& from, std::size_t& to) {
    blank();
    from = offset();
    if (!skipText()) return false;
    to = offset();
    return take(':');
  }

 private:
  bool skipToken() {
    const char* from = at_;
    while (at_ != end_ && ((*at_ >= '0' && *at_ <= '9') || (*at_ >= 'a' && *at_ <= 'z') || *at_ == '+' ||
                           *at_ == '-' || *at_ == '.' || *at_ == 'E'))
      ++at_;
    return at_ != from;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<PendingFlowsDocument> PendingFlowsDocument::index(std::string_view text) {
  PendingFlowsDocument doc(text);
  std::size_t skip = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the library skips a byte-order mark too
  Walker walk(text.data() + skip, text.data() + text.size());
  const auto base = [&] { return skip + walk.offset(); };
  if (!walk.take('{')) return std::nullopt;
  std::optional<std::vector<Span>> flows;
  if (!walk.take('}')) {
    do {
      std::size_t keyFrom = 0, keyTo = 0;
      if (!walk.memberKey(keyFrom, keyTo)) return std::nullopt;
      std::string key;
      try {
        key = decodeJsonDocument(text.substr(skip + keyFrom, keyTo - keyFrom)).get<std::string>();
      } catch (const FormatException&) {
        return std::nullopt;
      }
      walk.blank();
      const std::size_t from = base();
      if (key == "flows" && walk.peek('[')) {
        // Each summary's span, so that only the ones a batch reaches are decoded.
        std::vector<Span> items;
        walk.take('[');
        if (!walk.take(']')) {
          do {
            walk.blank();
            const std::size_t itemFrom = base();
            if (!walk.skipValue()) return std::nullopt;
            items.push_back({itemFrom, base()});
          } while (walk.take(','));
          if (!walk.take(']')) return std::nullopt;
        }
        flows = std::move(items);
      } else {
        if (!walk.skipValue()) return std::nullopt;
        if (key == "flows") flows.reset();
      }
      doc.members_.emplace_back(std::move(key), Span{from, base()});
    } while (walk.take(','));
    if (!walk.take('}')) return std::nullopt;
  }
  walk.blank();
  if (!walk.atEnd() || !flows) return std::nullopt;
  doc.flows_ = std::move(*flows);
  return doc;
}

json PendingFlowsDocument::decode(Span span) const { return decodeJsonDocument(text_.substr(span.from, span.to - span.from)); }

json PendingFlowsDocument::flow(std::size_t i) const { return decode(flows_.at(i)); }

std::optional<json> PendingFlowsDocument::member(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == name) return decode(it->second);
  return std::nullopt;
}

}  // namespace kq
