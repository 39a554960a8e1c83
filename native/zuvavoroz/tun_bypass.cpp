/*
 * Turns a JSON list of addresses and CIDR blocks into a sorted set of canonical direct routes.
 * Each text is parsed into bytes and a prefix, checked against fixed ranges and the device's
 * networks, and written back as text, so different spellings of one block become one entry. A
 * malformed item refuses the whole list, while a well-formed one that must not be routed directly
 * is dropped without an error.
 */
#include "native/zuvavoroz/tun_bypass.h"

#include <array>
#include <cstring>
#include <optional>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace zuv {
namespace {

// Bytes are in network order; an IPv4 address uses the first four and leaves the rest unused.
struct Parsed {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;
};

std::optional<Parsed> parse(const std::string& text) {
  Parsed p;
  std::string address = text;
  std::optional<int> prefix;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    address = text.substr(0, slash);
    std::string digits = text.substr(slash + 1);
    // At most three digits reach stoi, so it cannot overflow, and a sign or an empty prefix is
    // refused here. Values such as 999 pass and fail the width check below.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    prefix = std::stoi(digits);
  }
  if (::inet_pton(AF_INET, address.c_str(), p.bytes.data()) == 1) {
    p.v6 = false;
  } else if (::inet_pton(AF_INET6, address.c_str(), p.bytes.data()) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  int bits = p.v6 ? 128 : 32;
  p.prefix = prefix.value_or(bits);
  if (p.prefix > bits) return std::nullopt;
  for (int bit = p.prefix; bit < bits; ++bit) p.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  return p;
}

std::string textOf(const Parsed& p) {
  char buffer[INET6_ADDRSTRLEN];
  ::inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(p.prefix);
}

// Whether `inner` lies inside `outer`.
bool within(const Parsed& inner, const Parsed& outer) {
  // A shorter prefix is a larger block, so a /16 cannot lie inside a /24.
  if (inner.v6 != outer.v6 || inner.prefix < outer.prefix) return false;
  for (int bit = 0; bit < outer.prefix; ++bit) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((inner.bytes[bit / 8] & mask) != (outer.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool routable(const Parsed& p, const std::vector<Parsed>& devices) {
  static const Parsed kNeverDirect[] = {*parse("127.0.0.0/8"), *parse("169.254.0.0/16"), *parse("0.0.0.0/8"),
                                        *parse("::1/128"), *parse("fe80::/10"), *parse("::/128")};
  for (const Parsed& range : kNeverDirect) {
    if (within(p, range)) return false;
  }
  // A block that holds the device's network, or lies inside it, would take the device's own
  // traffic (or a part of the all-traffic route) off the device.
  for (const Parsed& device : devices) {
    if (within(p, device) || within(device, p)) return false;
  }
  return p.prefix > 0;
}

}  // namespace

std::optional<BypassEntry> bypassEntryOf(const std::string& text) {
  std::optional<Parsed> p = parse(text);
  if (!p) return std::nullopt;
  return BypassEntry{p->v6, textOf(*p)};
}

BypassSet parseBypassList(const std::string& text, const std::vector<std::string>& deviceCidrs) {
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array and
  // so ends in the same BypassError.
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) throw BypassError("bypass: not a JSON list of IP addresses or CIDRs");
  std::vector<Parsed> devices;
  for (const std::string& cidr : deviceCidrs) {
    if (std::optional<Parsed> device = parse(cidr)) devices.push_back(*device);
  }
  BypassSet set;
  for (const nlohmann::json& item : list) {
    if (!item.is_string()) throw BypassError("bypass: " + item.dump() + " is not an IP address or CIDR text");
    std::optional<Parsed> p = parse(item.get<std::string>());
    if (!p) throw BypassError("bypass: \"" + item.get<std::string>() + "\" is not an IP address or CIDR");
    if (routable(*p, devices)) set.insert({p->v6, textOf(*p)});
  }
  return set;
}

}  // namespace zuv
