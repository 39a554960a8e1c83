/*
 * Decides whether a pattern belongs to a small anchored regex subset and, if not, gives the
 * reason. checkLanePattern tests length, then anchors, then unanchoring constructs, and only then
 * runs SubsetParser; the first failure sets the reason, so the order matters. The parser's methods
 * share the cursor pos_, moving it past what they accept, and a false result ends the parse
 * without backtracking.
 */
#include "client/lanes/lane_pattern.h"

#include <cstddef>
#include <string>

#include <QString>

namespace kq {
namespace {

constexpr std::size_t kMaxPatternBytes = 128;

bool isLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Recursive-descent parse of the body between the anchors; `end` is the index of the final "$".
class SubsetParser {
 public:
  SubsetParser(const std::u16string& text, std::size_t end) : s_(text), end_(end) {}

  bool parseAll() {
    // Starts after the "^". For "^$" end_ is also 1, so the sequence finds no atom and fails.
    pos_ = 1;
    return sequence(0, false) && pos_ == end_;
  }

 private:
  bool atEnd() const { return pos_ >= end_; }

  // Inside a group, "|" and ")" end the sequence and are left for group() to consume; outside one
  // they are errors. At least one atom is required, which rejects an empty alternative as in
  // "(?:a|)".
  bool sequence(int depth, bool inGroup) {
    int atoms = 0;
    while (!atEnd()) {
      const char16_t c = s_[pos_];
      if (inGroup && (c == u'|' || c == u')')) break;
      if (c == u'$' || c == u')' || c == u'|') return false;
      if (!atom(depth)) return false;
      ++atoms;
      // Takes at most one quantifier. In "a**" or "a+?" the second one reaches atom() on the next
      // pass and is refused.
      if (!atEnd() && (s_[pos_] == u'*' || s_[pos_] == u'+' || s_[pos_] == u'?')) ++pos_;
    }
    return atoms > 0;
  }

  bool atom(int depth) {
    const char16_t c = s_[pos_];
    if (isLower(c) || isDigit(c) || c == u'-') {
      ++pos_;
      return true;
    }
    if (c == u'\\') {
      if (pos_ + 1 >= end_ || s_[pos_ + 1] != u'.') return false;
      pos_ += 2;
      return true;
    }
    if (c == u'[') return charClass();
    if (c == u'(') return group(depth);
    return false;
  }

  bool group(int depth) {
    // depth counts the enclosing groups, so two levels are allowed and the third, entered with
    // depth 2, fails. This also bounds the recursion.
    if (depth > 1) return false;
    if (pos_ + 2 >= end_ || s_[pos_ + 1] != u'?' || s_[pos_ + 2] != u':') return false;
    pos_ += 3;
    // One pass per alternative; "|" starts another and ")" closes the group.
    for (;;) {
      if (!sequence(depth + 1, true)) return false;
      if (atEnd()) return false;
      if (s_[pos_] == u'|') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == u')') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // One class item: a letter, a digit or "\."; its character, or none.
  std::optional<char16_t> classItem() {
    if (atEnd()) return std::nullopt;
    const char16_t c = s_[pos_];
    if (isLower(c) || isDigit(c)) {
      ++pos_;
      return c;
    }
    if (c == u'\\' && pos_ + 1 < end_ && s_[pos_ + 1] == u'.') {
      pos_ += 2;
      return u'.';
    }
    return std::nullopt;
  }

  bool charClass() {
    ++pos_;  // "["
    int items = 0;
    while (!atEnd() && s_[pos_] != u']') {
      if (s_[pos_] == u'-') {
        // A hyphen only as the last character, never the first item.
        if (items == 0 || pos_ + 1 >= end_ || s_[pos_ + 1] != u']') return false;
        ++pos_;
        ++items;
        continue;
      }
      const auto start = classItem();
      if (!start) return false;
      ++items;
      // A hyphen directly before "]" is not a range and is left for the branch above. In
      // "[a-z0-9-]" two ranges are read first, then the literal hyphen.
      if (!atEnd() && s_[pos_] == u'-' && pos_ + 1 < end_ && s_[pos_ + 1] != u']') {
        ++pos_;
        const auto stop = classItem();
        if (!stop) return false;
        // Both ends must be of the same kind and in ascending order: "a-9" fails the first test,
        // "z-a" the second.
        const bool letters = isLower(*start) && isLower(*stop);
        const bool digits = isDigit(*start) && isDigit(*stop);
        if (!(letters || digits) || *stop < *start) return false;
      }
    }
    if (atEnd() || items == 0) return false;
    ++pos_;  // "]"
    return true;
  }

  // Held by reference, so the string must outlive the parser.
  const std::u16string& s_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

// Alternation at the top level and look-arounds make a pattern unanchored.
bool hasTopLevelEscape(const std::u16string& s) {
  int depth = 0;
  // Relies on the caller having checked that the string holds at least two characters.
  const std::size_t end = s.size() - 1;
  for (std::size_t i = 1; i < end; ++i) {
    const char16_t c = s[i];
    if (c == u'\\') {
      ++i;
    } else if (c == u'[') {
      // Skips the class contents, so a "|" or "(" inside brackets is not taken for an operator. An
      // unclosed class runs to the end and is left for the parser to reject.
      ++i;
      while (i < end && s[i] != u']') i += s[i] == u'\\' ? 2 : 1;
    } else if (c == u'|' && depth == 0) {
      return true;
    } else if (c == u'(') {
      // A "(?" not followed by ":" counts as unanchored. A plain "(" passes here, and the parser
      // refuses it later as outsideSubset.
      if (i + 1 < end && s[i + 1] == u'?' && (i + 2 >= end || s[i + 2] != u':')) return true;
      ++depth;
    } else if (c == u')' && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<LaneRegexRejection> checkLanePattern(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) return LaneRegexRejection::tooLong;
  const std::u16string s = QString::fromUtf8(pattern.data(), static_cast<qsizetype>(pattern.size())).toStdU16String();
  if (s.size() < 2 || s.front() != u'^' || s.back() != u'$') return LaneRegexRejection::notAnchored;
  std::size_t slashes = 0;
  // An odd number of backslashes before the last "$" makes it a literal, not an anchor. "^ab\$"
  // has one and is notAnchored; "^ab\\$" has two, so it goes on to the parser.
  for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == u'\\'; --i) ++slashes;
  if (slashes % 2 == 1) return LaneRegexRejection::notAnchored;
  // Must come before the parser, which would report "^ab|cd$" as outsideSubset instead of
  // notAnchored.
  if (hasTopLevelEscape(s)) return LaneRegexRejection::notAnchored;
  if (!SubsetParser(s, s.size() - 1).parseAll()) return LaneRegexRejection::outsideSubset;
  return std::nullopt;
}

}  // namespace kq
