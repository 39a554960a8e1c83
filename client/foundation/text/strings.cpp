/*
 * Folds case, trims, searches, collapses and splits text byte by byte, without any locale. The
 * trimming and splitting functions return views into the caller's text, so that text must outlive
 * them; the others return their own strings or a plain answer. Trimming knows a few Unicode blanks
 * besides the ASCII ones, while collapsing knows only the ASCII ones.
 */
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of a Unicode blank at the start (or end) of text, 0 when there is none.
std::size_t leadingBlank(std::string_view t) {
  if (!t.empty() && isAsciiSpace(t.front())) return 1;
  // The UTF-8 bytes of U+00A0, U+3000 and U+FEFF. The result is a byte count, so the caller
  // removes the whole character at once.
  for (std::string_view b : {"\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"})
    if (t.substr(0, b.size()) == b) return b.size();
  return 0;
}

std::size_t trailingBlank(std::string_view t) {
  if (!t.empty() && isAsciiSpace(t.back())) return 1;
  // Each of these starts with a lead byte, so in valid UTF-8 a match at the end cannot begin
  // inside another character.
  for (std::string_view b : {"\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"})
    if (t.size() >= b.size() && t.substr(t.size() - b.size()) == b) return b.size();
  return 0;
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trimView(std::string_view text) {
  while (std::size_t n = leadingBlank(text)) text.remove_prefix(n);
  while (std::size_t n = trailingBlank(text)) text.remove_suffix(n);
  return text;
}

std::string trimmed(std::string_view text) { return std::string(trimView(text)); }

// Letter case counts, so callers fold the text first if it should not. An empty phrase is found in
// every text, an empty list in none.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

std::string collapseWhitespace(std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (isAsciiSpace(c)) {
      // The replacement is written at the first blank of a run, so runs at the very start or end
      // leave one too.
      if (!inRun) out += with;
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) { return splitView(text, '\n'); }

std::vector<std::string_view> splitView(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      // The rest after the last separator is added even when empty: "a," split at "," gives "a"
      // and "", and empty text gives one empty part.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace kq
