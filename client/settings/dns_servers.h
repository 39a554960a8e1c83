#pragma once
// Custom DNS server entries: what the DNS dialog accepts.
#include <optional>
#include <string>
#include <vector>

namespace kq {

// An IPv4 address in four decimal parts without leading zeros, or a real IPv6 address. No port,
// no host name.
bool isValidDnsServerAddress(const std::string& entry);

// The first invalid entry of the trimmed, non-empty entries, or none when all are valid.
std::optional<std::string> firstInvalidDnsServer(const std::vector<std::string>& entries);

}  // namespace kq
