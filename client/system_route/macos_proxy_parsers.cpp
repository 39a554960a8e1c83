/*
 * Turns the text that networksetup prints into service names, proxy settings and bypass domains;
 * it runs no command and keeps no state. The proxy readers pick out lines by their label and pass
 * over the rest, while the service and domain readers take whole non-blank lines as values. Text
 * that cannot be read leaves a field unset, except in the automatic proxy reader, which throws
 * when one of its three values is missing.
 */
#include "client/system_route/macos_proxy_parsers.h"

#include <charconv>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && toLowerAscii(text.substr(0, prefix.size())) == toLowerAscii(prefix);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "80a" stops at the "a" and gives none, as do an empty text and
  // a number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first line "<label><blanks><one of the words><blanks>", the word lower-cased.
std::optional<std::string> switchWord(std::string_view output, std::string_view label,
                                      std::initializer_list<std::string_view> words) {
  for (std::string_view line : splitLines(output)) {
    if (!startsWithNoCase(line, label)) continue;
    const std::string word = toLowerAscii(trimView(line.substr(label.size())));
    // A labelled line with some other word does not end the search; a later line may still match.
    for (std::string_view w : words)
      if (word == w) return word;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> macNetworkServices(std::string_view output, bool includeDisabled) {
  std::vector<std::string_view> all = splitLines(output);
  // The legend: "An asterisk (*) denotes that a network service is disabled."
  if (!all.empty() && all.front().find("(*)") != std::string_view::npos &&
      toLowerAscii(all.front()).find("disabled") != std::string::npos) {
    all.erase(all.begin());
  }
  std::vector<std::string> services;
  for (std::string_view raw : all) {
    std::string line = trimmed(raw);
    // With includeDisabled, "*Thunderbolt Bridge" becomes "Thunderbolt Bridge"; without it the
    // asterisk stays and the next check drops the line.
    if (includeDisabled && line.starts_with('*')) line = trimmed(std::string_view(line).substr(1));
    if (!line.empty() && !line.starts_with('*')) services.push_back(std::move(line));
  }
  return services;
}

MacProxyState parseMacProxyState(std::string service, std::string_view output) {
  MacProxyState state;
  state.service = std::move(service);
  for (std::string_view raw : splitLines(output)) {
    const std::string_view line = trimView(raw);
    // The label must open the line, so "Authenticated Proxy Enabled: 0" does not overwrite the
    // switch.
    if (line.starts_with("Enabled:")) {
      state.enabled = toLowerAscii(trimView(line.substr(8))) == "yes";
    } else if (line.starts_with("Server:")) {
      // "Server:" with nothing after it gives an empty text, which differs from a missing line.
      state.server = trimmed(line.substr(7));
    } else if (line.starts_with("Port:")) {
      state.port = parseInteger(trimView(line.substr(5)));
    }
  }
  return state;
}

std::vector<std::string> parseMacBypassDomains(std::string_view output) {
  std::vector<std::string> domains;
  for (std::string_view raw : splitLines(output)) {
    std::string line = trimmed(raw);
    if (line.empty()) continue;
    if (toLowerAscii(line).starts_with("there aren't any")) return {};
    domains.push_back(std::move(line));
  }
  return domains;
}

MacAutoProxyState parseMacAutoProxy(std::string service, std::string_view autoProxyUrlOutput,
                                    std::string_view discoveryOutput) {
  const std::optional<std::string> pac = switchWord(autoProxyUrlOutput, "Enabled:", {"yes", "no"});
  std::optional<std::string> url;
  for (std::string_view line : splitLines(autoProxyUrlOutput)) {
    if (line.starts_with("URL:")) {
      url = trimmed(line.substr(4));
      break;
    }
  }
  const std::optional<std::string> discovery =
      switchWord(trimView(discoveryOutput), "Auto Proxy Discovery:", {"on", "off", "yes", "no"});
  // An unreadable switch must not pass for "off", because the restore decides from these values
  // what to turn on.
  if (!pac || !url || !discovery) throw FormatException("Cannot read macOS automatic proxy switches");
  return {std::move(service), *pac == "yes", *url, *discovery == "on" || *discovery == "yes"};
}

}  // namespace kq
