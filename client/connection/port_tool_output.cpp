/*
 * Reads the owner of a port, as a pid, name, path or uid, out of the text of lsof, ps, netstat and
 * tasklist and the kernel's socket tables. Each parser first cuts its input to kMaxPortToolOutput;
 * those that work by rows go through forEachLine and stop at the first usable match. Empty output,
 * an unexpected format and no match all give none, so callers cannot tell them apart. Results own
 * their data and do not point into the input.
 */
#include "client/connection/port_tool_output.h"

#include <charconv>
#include <utility>
#include <vector>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::string_view bounded(std::string_view text) { return text.substr(0, kMaxPortToolOutput); }

// Calls fn for each line (without its line break) until fn returns true.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A line break at the very end adds no empty last line, and a last line without one is still
  // visited: "a\r\nb" gives "a" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, so column padding yields no empty fields. The views point
// into `line` and last only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > begin) out.push_back(line.substr(begin, i - begin));
  }
  return out;
}

// Decimal digits only (base 16 with `hex`), the whole text, within the type's range.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first foreign character without an error, so the end check is what
  // rejects "80x"; a value too large fails through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> parsePositiveInt(std::string_view text) {
  // from_chars would read "-5" as a number, so signs are refused up front; zero is refused after
  // parsing.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  auto value = parseNumber<int>(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<LsofOwner> parseLsofOwners(std::string_view output) {
  std::optional<int> pid;
  std::optional<LsofOwner> found;
  forEachLine(bounded(output), [&](std::string_view line) {
    if (line.empty()) return false;
    if (line.front() == 'p') {
      // A bad pid resets the value to none, so a command name that follows is not credited to the
      // previous process. "p123" and then "cnode" give pid 123 and "node".
      pid = parsePositiveInt(line.substr(1));
    } else if (line.front() == 'c' && line.size() > 1 && pid) {
      found = LsofOwner{*pid, std::string(line.substr(1))};
      return true;
    }
    return false;
  });
  return found;
}

std::optional<std::string> parsePsExecutablePath(std::string_view output) {
  const auto text = trimView(bounded(output));
  // Spaces inside the path are kept, but a second line makes the answer ambiguous and gives none.
  if (text.empty() || text.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<int> parseNetstatListeners(std::string_view output, int port, bool udp) {
  std::optional<int> pid;
  forEachLine(bounded(output), [&](std::string_view line) {
    const auto parts = fields(trimView(line));
    // Four fields are the short UDP form: protocol, local address, foreign address and pid. TCP
    // rows have a state before the pid, hence `back()` below.
    if (parts.size() < 4) return false;
    if (toUpperAscii(parts[0]) != (udp ? "UDP" : "TCP")) return false;
    // The last colon is the one before the port, even in an IPv6 address such as "[::1]:8080".
    const auto colon = parts[1].rfind(':');
    if (colon == std::string_view::npos) return false;
    const auto localPort = parseNumber<int>(parts[1].substr(colon + 1));
    if (!localPort || *localPort != port) return false;
    // A TCP listener is known by its foreign port 0, so the check does not depend on the wording
    // of the state column.
    if (!udp && !endsWith(parts[2], ":0") && parts[2] != "*:*") return false;
    pid = parsePositiveInt(parts.back());
    return pid.has_value();
  });
  return pid;
}

std::optional<std::string> parseTasklistImageName(std::string_view output) {
  const auto text = trimView(bounded(output));
  if (text.empty() || text.front() != '"') return std::nullopt;
  const auto close = text.find('"', 1);
  // The name ends at the second quote: "node.exe" in quotes gives node.exe, while an empty pair or
  // a missing end quote gives none.
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  return std::string(text.substr(1, close - 1));
}

std::optional<std::uint32_t> parseProcNetSocketUid(std::string_view table, int port, bool udp) {
  std::optional<std::uint32_t> uid;
  bool header = true;
  forEachLine(bounded(table), [&](std::string_view line) {
    // True for the first line only, which holds the column titles.
    if (std::exchange(header, false)) return false;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    const auto parts = fields(line);
    // tx:rx and tr:when are one field each, which puts the uid at index 7.
    if (parts.size() < 8) return false;
    const auto colon = parts[1].rfind(':');
    if (colon == std::string_view::npos) return false;
    // The table writes ports in hexadecimal: "0100007F:1F90" is port 8080.
    const auto localPort = parseNumber<std::uint32_t>(parts[1].substr(colon + 1), 16);
    if (!localPort || *localPort != static_cast<std::uint32_t>(port)) return false;
    if (!udp && parts[3] != "0A") return false;  // TCP_LISTEN
    // Uid 0 is a valid owner, so this does not use parsePositiveInt.
    uid = parseNumber<std::uint32_t>(parts[7]);
    return uid.has_value();
  });
  return uid;
}

}  // namespace kq
