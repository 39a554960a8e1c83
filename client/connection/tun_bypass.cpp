/*
 * Turns raw address text from nodes, endpoints and DNS settings into the clean strings a bypass
 * set holds, and merges such sets. Text is trimmed and freed of brackets for the literal checks,
 * and the filters gather what they drop into lists, so that a call writes one log line per kind
 * rather than one per entry. No function keeps state between calls. Entries are compared as
 * strings, so two spellings of one IPv6 address count as two entries.
 */
#include "client/connection/tun_bypass.h"

#include <algorithm>
#include <array>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// Compares directly, since std::isdigit is undefined for a negative char, such as a byte of UTF-8
// text where char is signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty parts are kept: "1..2" gives three and an empty text gives one. The parts are views into
// the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// At most three digits means at most 999, so the sum cannot overflow; the caller checks the limit
// of the address family. A sign fails the digit test, so "+8" gives nothing.
std::optional<int> prefixLength(std::string_view text) {
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::string joinedItems(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The first occurrence fixes an entry's place; a later equal string is ignored.
void addFirst(std::vector<std::string>& list, const std::string& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// The host of a URI authority: after any user information, before the port; an IPv6 host keeps
// its brackets.
std::string_view uriHost(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = uri.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed host is taken whole before the search for a port, because the colons of an IPv6
  // address would otherwise cut it short. Without a closing bracket there is no host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

constexpr std::array<std::string_view, 10> kPublicResolvers{
    "223.5.5.5",    "223.6.6.6",    "119.29.29.29", "182.254.116.116", "180.76.76.76",
    "120.53.53.53", "1.1.1.1",      "1.0.0.1",      "8.8.8.8",         "8.8.4.4"};

}  // namespace

bool isIpv4Literal(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    // Some parsers read a part with a leading zero as octal, so "01" is refused while "0" passes.
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
  }
  return true;
}

bool isFakeIpAddress(std::string_view text) {
  if (!isIpv4Literal(text)) return false;
  const auto parts = split(text, '.');
  // A /15 leaves the last bit of the second part free, hence 18 and 19. Comparing strings is
  // enough because isIpv4Literal has already refused leading zeros.
  return parts[0] == "198" && (parts[1] == "18" || parts[1] == "19");
}

std::string stripIpv6Brackets(std::string_view text) {
  std::string_view t = trimView(text);
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

bool isAddressOrCidr(std::string_view text) {
  const std::string_view t = trimView(text);
  if (t.empty()) return false;
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) {
    const std::string address = stripIpv6Brackets(t);
    return isIpv4Literal(address) || isIpv6Literal(address);
  }
  if (t.find('/', slash + 1) != std::string_view::npos) return false;
  // Brackets are stripped from the address part alone, which is what lets "[2001:db8::1]/64"
  // through.
  const std::string address = stripIpv6Brackets(t.substr(0, slash));
  const auto prefix = prefixLength(t.substr(slash + 1));
  if (address.empty() || !prefix) return false;
  if (isIpv4Literal(address)) return *prefix <= 32;
  return isIpv6Literal(address) && *prefix <= 128;
}

std::vector<std::string> pruneFakeIpBypass(const std::vector<std::string>& entries, std::string_view source) {
  std::vector<std::string> kept;
  std::vector<std::string> fake;
  std::vector<std::string> nonAddress;
  for (const auto& raw : entries) {
    std::string entry = trimmed(raw);
    if (entry.empty()) continue;
    // A bracketed form of a fake address is the same address.
    if (isFakeIpAddress(stripIpv6Brackets(entry))) {
      addFirst(fake, entry);
    } else if (isAddressOrCidr(entry)) {
      kept.push_back(std::move(entry));
    } else {
      addFirst(nonAddress, entry);
    }
  }
  if (!fake.empty())
    appLog("[MirdCore] Dropped fake-IP bypass entries from " + std::string(source) + ": " + joinedItems(fake) +
           " (range=198.18.0.0/15)");
  if (!nonAddress.empty())
    appLog("[MirdCore] Dropped non-address bypass entries from " + std::string(source) + ": " + joinedItems(nonAddress));
  return kept;
}

bool isPrivateRangeAddress(std::string_view text) {
  const std::string address = stripIpv6Brackets(text);
  if (isIpv4Literal(address)) {
    const auto parts = split(address, '.');
    // std::stoi cannot throw here: isIpv4Literal has proved each part to be a number from 0 to
    // 255.
    const int a = std::stoi(std::string(parts[0]));
    const int b = std::stoi(std::string(parts[1]));
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
  }
  if (!isIpv6Literal(address)) return false;
  const std::string lower = toLowerAscii(address);
  if (lower == "::1") return true;
  // fc00::/7 and fe80::/10 by their first group (a shorter first group has leading zeros).
  const std::string group = lower.substr(0, lower.find(':'));
  // An address that starts with "::" has an empty first group and ends here. In "fe9a::1" the
  // third digit 9 lies in the 8 to b that a ten-bit prefix leaves open.
  if (group.size() != 4) return false;
  return group[0] == 'f' && (group[1] == 'c' || group[1] == 'd' ||
                             (group[1] == 'e' && (group[2] == '8' || group[2] == '9' || group[2] == 'a' || group[2] == 'b')));
}

std::vector<std::string> filterBypassEntries(const std::vector<std::string>& entries, std::string_view label) {
  std::vector<std::string> kept;
  std::vector<std::string> privateEntries;
  for (auto& entry : pruneFakeIpBypass(entries, label)) {
    // This test precedes the IPv4 one, so a private IPv6 address is still logged, whereas a public
    // IPv6 address or a block is left out without a log line.
    if (isPrivateRangeAddress(entry)) {
      addFirst(privateEntries, entry);
    } else if (isIpv4Literal(entry)) {
      // The bypass routes are IPv4 host routes: blocks and IPv6 addresses have no place in them.
      addFirst(kept, entry);
    }
  }
  if (!privateEntries.empty())
    appLog("[MirdCore] Dropped private-range bypass entries from " + std::string(label) + ": " + joinedItems(privateEntries) +
           " (covered by the session private CIDR bypass)");
  return kept;
}

std::string endpointHost(std::string_view endpoint) {
  const std::string_view text = trimView(endpoint);
  if (text.find("://") != std::string_view::npos) {
    // A URI loses its user information, port and brackets here; the fallback below cuts only at
    // the slash.
    const std::string host = stripIpv6Brackets(uriHost(text));
    if (!host.empty()) return host;
  }
  return std::string(text.substr(0, text.find('/')));
}

std::vector<std::string> uniqueEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) addFirst(out, entry);
  return out;
}

BypassSet mergeBypassSet(const BypassSet& previous, bool freshComplete, const BypassSet& fresh, bool keepPrevious) {
  BypassSet merged = fresh;
  // With previous {A, B} and fresh {B, C}, a complete resolution drops A, while either condition
  // here gives {A, B, C}.
  if (!freshComplete || keepPrevious) merged.insert(previous.begin(), previous.end());
  return merged;
}

std::optional<std::string> dnsServerAddress(std::string_view server) {
  // Literals are tried before the URI reading because a bare "2001:db8::1" read as an authority
  // would be cut at its first colon.
  const std::string direct = stripIpv6Brackets(server);
  if (isIpv4Literal(direct) || isIpv6Literal(direct)) return direct;
  const std::string text = trimmed(server);
  const std::string uri = text.find("://") == std::string::npos ? "dns://" + text : text;
  const std::string host = stripIpv6Brackets(uriHost(uri));
  if (isIpv4Literal(host) || isIpv6Literal(host)) return host;
  return std::nullopt;
}

std::vector<std::string> dnsBypassIps(const std::vector<std::string>& customDnsServers,
                                      const std::vector<std::string>& airportDnsList) {
  std::vector<std::string> ips(kPublicResolvers.begin(), kPublicResolvers.end());
  auto addServers = [&](const std::vector<std::string>& servers) {
    for (const auto& server : servers) {
      const auto address = dnsServerAddress(server);
      // The list already holds the public resolvers, so a configured server equal to one of them
      // adds nothing and does not move it.
      if (address && !isFakeIpAddress(*address)) addFirst(ips, *address);
    }
  };
  addServers(customDnsServers);
  addServers(airportDnsList);
  appLog("[MirdCore] Native desktop TUN DNS bypass IPs: " + joinedItems(ips));
  return ips;
}

std::optional<TunInPlaceBypass> tunInPlaceBypassAdditions(const std::optional<BypassSet>& baseline,
                                                          const std::vector<std::string>& nodeAddresses) {
  if (!baseline) return std::nullopt;
  // The set removes repeats among the node addresses before they are compared with the baseline.
  BypassSet addresses;
  for (const auto& address : nodeAddresses) {
    std::string entry = trimmed(address);
    if (!entry.empty()) addresses.insert(std::move(entry));
  }
  if (addresses.empty()) return std::nullopt;
  TunInPlaceBypass out;
  out.combined = *baseline;
  // insert reports true only for an address the baseline lacked. If it held them all, the result
  // is still returned, with empty additions.
  for (const auto& address : addresses)
    if (out.combined.insert(address).second) out.additions.insert(address);
  return out;
}

bool isBlankValue(const nlohmann::ordered_json& value) {
  if (value.is_null()) return true;
  // The trimmed view points into the temporary string, which lives until the end of this
  // statement, so it must not be stored.
  return trimView(toStringOrNull(value).value_or("")).empty();
}

void logBypassStepError(std::string_view reason, std::string_view step, const std::exception_ptr& error) {
  appLog("[MirdCore] Bypass reconcile (" + std::string(reason) + "): " + std::string(step) + " threw " +
         errorTypeName(error));
}

void logTunInPlaceBypassError(std::string_view step, const std::exception_ptr& error) {
  appLog("[MirdCore] TUN in-place bypass " + std::string(step) + " threw " + errorTypeName(error));
}

}  // namespace kq
