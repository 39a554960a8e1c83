/*
 * Runs a table of patterns through isEngineRegex and compares each verdict with the one listed,
 * accepted syntax first and refused syntax after it.
 */
#include "client/routing/engine_regex.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(EngineRegex, AcceptsWhatTheEngineCompilesAndRefusesOtherFlavours) {
  const struct {
    std::string_view pattern;
    bool accepted;
  } rows[] = {
      {"", true},
      {"^(?:[^.]+\\.)*[^.]+\\.site\\.lan$", true},
      {"^ads[0-9]{1,3}\\.(com|net)$", true},
      {"(?i)^Mixed\\.lan$", true},
      {"(?P<host>[a-z]+)\\.lan", true},
      {"a*?b+?c??", true},
      {"[]a]|[^]b]|[\\]]", true},
      {"[[:alpha:]]+", true},
      {"x{1000}", true},
      {"a{,3}", true},  // a literal brace, as the engine reads it
      {"(?=a)b", false},
      {"(?!a)b", false},
      {"(?<=a)b", false},
      {"(?<!a)b", false},
      {"(?<name>a)", false},
      {"(?>a+)b", false},
      {"(a)\\1", false},
      {"a\\Z", false},
      {"a*+", false},
      {"a**", false},
      {"a{2}{3}", false},
      {"*a", false},
      {"a|*", false},
      {"x{1001}", false},
      {"x{3,2}", false},
      {"(a", false},
      {"a)", false},
      {"[a", false},
      {"a\\", false},
  };
  // EXPECT rather than ASSERT, so that one wrong verdict does not hide the rows after it. The rows
  // share this one line, so the streamed pattern is what tells which of them failed.
  for (const auto& row : rows) EXPECT_EQ(isEngineRegex(row.pattern), row.accepted) << row.pattern;
}

}  // namespace
}  // namespace kq
