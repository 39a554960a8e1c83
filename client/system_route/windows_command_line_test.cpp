#include "client/system_route/windows_command_line.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

// The run-time's reading of a command line (the rules since 2008): 2n backslashes before a quote
// give n and the quote toggles quoting, 2n+1 give n and a literal quote; other backslashes are kept.
std::vector<std::string> parseLikeTheRuntime(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          argument.append(n / 2, '\\');
          if (n % 2 == 1) {
            argument += '"';
            continue;
          }
        } else {
          argument.append(n, '\\');
        }
        --i;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      argument += c;
    }
    out.push_back(argument);
  }
  return out;
}

TEST(WindowsCommandLine, WindowsArgumentsFollowTheRuntimeQuoting) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"--tun", "--tun"},
      {R"(C:\Program Files\App\)", R"("C:\Program Files\App\\")"},
      {R"(C:\dir\file)", R"("C:\dir\file")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(elevatedRestartArguments({}), "");
  EXPECT_EQ(elevatedRestartArguments({"--reconnect-tun", "", "C:\\a b"}), R"(--reconnect-tun "" "C:\a b")");
}

// What the elevated instance reads back is what this one was given, blanks, quotes, backslashes
// and empty arguments included.
TEST(WindowsCommandLine, TheElevatedInstanceReadsTheSameArguments) {
  const std::vector<std::vector<std::string>> lists{
      {"--reconnect-tun"},
      {"--profile", "C:\\Users\\Ana Li\\My \"Work\" dir\\", ""},
      {"\\\\server\\share\\", "\"", "\\\"", "a\\\\b c", "  "},
      {"中文 参数", "--x=\"1 2\""},
  };
  for (const auto& arguments : lists) {
    const std::string line = elevatedRestartArguments(arguments);
    EXPECT_EQ(parseLikeTheRuntime(line), arguments) << line;
  }
}

}  // namespace
}  // namespace kq
