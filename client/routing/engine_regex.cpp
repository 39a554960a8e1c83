#include "client/routing/engine_regex.h"

namespace kq {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "{n}", "{n,}" or "{n,m}" at `i`; false when it is a repeat beyond the engine's limit or
// backwards. A brace that does not start a repeat is a literal, as in RE2.
bool readCount(std::string_view p, std::size_t& i, bool& isRepeat) {
  std::size_t j = i + 1;
  const auto number = [&](long& out) {
    const std::size_t start = j;
    out = 0;
    while (j < p.size() && isDigit(p[j]) && out <= 100000) out = out * 10 + (p[j++] - '0');
    return j > start;
  };
  long low = 0, high = -1;
  isRepeat = false;
  if (!number(low)) return true;
  if (j < p.size() && p[j] == ',') {
    ++j;
    if (!number(high)) high = -1;
  } else {
    high = low;
  }
  if (j >= p.size() || p[j] != '}') return true;
  isRepeat = true;
  i = j;
  return low <= 1000 && high <= 1000 && (high < 0 || high >= low);
}

}  // namespace

bool isEngineRegex(std::string_view p) {
  int depth = 0;
  bool canRepeat = false;  // something precedes that a repeat may follow
  bool afterRepeat = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const bool wasRepeat = afterRepeat;
    afterRepeat = false;
    switch (c) {
      case '\\':
        if (++i >= p.size()) return false;
        if ((p[i] >= '1' && p[i] <= '9') || p[i] == 'Z') return false;
        canRepeat = true;
        break;
      case '[': {
        std::size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is literal
        for (; j < p.size() && p[j] != ']'; ++j)
          if (p[j] == '\\') ++j;
        if (j >= p.size()) return false;
        i = j;
        canRepeat = true;
        break;
      }
      case '(':
        canRepeat = false;
        if (i + 1 < p.size() && p[i + 1] == '?') {
          std::size_t j = i + 2;
          if (p.substr(j, 2) == "P<") {
            j = p.find('>', j);
            if (j == std::string_view::npos) return false;
          } else {
            // Flags, then ":" for a group or ")" for flags that apply to the rest.
            while (j < p.size() && ((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z') || p[j] == '-')) ++j;
            if (j >= p.size() || (p[j] != ':' && p[j] != ')')) return false;
            if (p[j] == ')') {
              i = j;
              break;
            }
          }
          i = j;
        }
        ++depth;
        break;
      case ')':
        if (--depth < 0) return false;
        canRepeat = true;
        break;
      case '*':
      case '+':
      case '?':
        if (c == '?' && wasRepeat) break;  // lazy
        if (!canRepeat || wasRepeat) return false;
        afterRepeat = true;
        break;
      case '{': {
        bool isRepeat = false;
        if (!readCount(p, i, isRepeat)) return false;
        if (isRepeat) {
          if (!canRepeat || wasRepeat) return false;
          afterRepeat = true;
        } else {
          canRepeat = true;
        }
        break;
      }
      case '|':
        canRepeat = false;
        break;
      case '^':
      case '$':
        canRepeat = false;
        break;
      default:
        canRepeat = true;
    }
    // A lazy "?" leaves the repeat done: nothing may follow but another atom.
    if (c == '?' && wasRepeat) canRepeat = false;
  }
  return depth == 0;
}

}  // namespace kq
