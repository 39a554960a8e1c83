/*
 * Turns a list of arguments into one Windows command line, quoting each argument only where its
 * characters call for it and joining the results with blanks.
 */
#include "client/system_route/windows_command_line.h"

namespace kq {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string quoteWindowsArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool plain = true;
  for (char c : argument)
    if (isAsciiSpace(c) || c == '"' || c == '\\') plain = false;
  if (plain) return std::string(argument);

  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: two before a
      // quote become five.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing quote is not read as escaped.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string elevatedRestartArguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += quoteWindowsArgument(argument);
  }
  return out;
}

}  // namespace kq
