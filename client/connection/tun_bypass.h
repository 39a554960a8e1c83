#pragma once
// The bypass set of a desktop TUN session: the addresses and blocks that leave the tunnel and reach
// the network directly (the node, the app's control plane, DNS servers). Cleaning, merging and the
// DNS part of it; the reconciliation that keeps it current is BypassReconciler.
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/telemetry/log_redactor.h"  // isIpv6Literal

namespace kq {

using BypassSet = std::set<std::string>;

bool isIpv4Literal(std::string_view text);
// An IPv4 literal inside the TUN's fake-IP range 198.18.0.0/15.
bool isFakeIpAddress(std::string_view text);
// The text trimmed, and without the square brackets of an IPv6 literal.
std::string stripIpv6Brackets(std::string_view text);
// An IP literal (brackets allowed) or a CIDR block with a prefix that fits its address family.
bool isAddressOrCidr(std::string_view text);

// The entries trimmed, without empty ones, fake-IP addresses and anything that is not an address
// or block; the dropped ones are logged with `source`.
std::vector<std::string> pruneFakeIpBypass(const std::vector<std::string>& entries, std::string_view source);

// An IPv4 or IPv6 literal inside the ranges the session bypasses as a whole (RFC 1918, loopback,
// link-local, shared address space, ULA).
bool isPrivateRangeAddress(std::string_view text);
// The plain IPv4 addresses of the entries pruned as pruneFakeIpBypass does, without private-range
// addresses, repeats dropped; the dropped private ones are logged with `label`.
std::vector<std::string> filterBypassEntries(const std::vector<std::string>& entries, std::string_view label);
// The host of a control-plane endpoint: the trimmed text's URI host when it reads as a URI with a
// host, else the text before the first "/".
std::string endpointHost(std::string_view endpoint);
// The entries in order without repeats.
std::vector<std::string> uniqueEntries(const std::vector<std::string>& entries);

// `fresh`, plus `previous` when the fresh resolution was incomplete or the previous entries are to
// be kept for the whole session (node addresses).
BypassSet mergeBypassSet(const BypassSet& previous, bool freshComplete, const BypassSet& fresh, bool keepPrevious = false);

// The IP address of a DNS server entry: the entry itself when it is an IP literal, else the host of
// the entry read as a URI ("dns://" put in front without a scheme) when that host is one.
std::optional<std::string> dnsServerAddress(std::string_view server);
// The DNS servers to keep out of the tunnel: ten public resolvers, then the address of each custom
// server and each server of the airport configuration (no host names, no fake-IP addresses).
std::vector<std::string> dnsBypassIps(const std::vector<std::string>& customDnsServers,
                                      const std::vector<std::string>& airportDnsList);

struct TunInPlaceBypass {
  BypassSet additions;  // the node addresses not yet bypassed
  BypassSet combined;   // the baseline with them
};
// For a node switch inside a TUN session: none without a baseline or without a usable address.
std::optional<TunInPlaceBypass> tunInPlaceBypassAdditions(const std::optional<BypassSet>& baseline,
                                                          const std::vector<std::string>& nodeAddresses);

// A failed bypass update of the core may have changed its list: every code but "not attempted"
// (-1 not allowed, -2 no entry point, -3 refused up front).
inline bool bypassUpdateMayHaveMutated(std::int64_t rc) { return rc != -1 && rc != -2 && rc != -3; }

// Null, or a text form that is empty once trimmed.
bool isBlankValue(const nlohmann::ordered_json& value);

void logBypassStepError(std::string_view reason, std::string_view step, const std::exception_ptr& error);
void logTunInPlaceBypassError(std::string_view step, const std::exception_ptr& error);

}  // namespace kq
