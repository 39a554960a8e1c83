#pragma once
// The members of an entry pool and the failover policy the panel gives for them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct EntryAddress {
  std::string addr;
  int port = 0;  // 0: the node's own port
  std::int64_t priority = 0;
  bool probeOnly = false;

  // addr, "|" and the port field as given (also when it is 0).
  std::string entryKey() const;
  nlohmann::ordered_json toJson() const;
  bool operator==(const EntryAddress&) const = default;
};

struct EntryFailoverPolicy {
  std::vector<std::int64_t> backoffMs{30000, 60000, 300000, 900000};
  std::int64_t failbackSuccesses = 3;
  std::int64_t dwellMs = 60000;

  // Step n of the backoff, clamped to the list.
  std::int64_t backoffStep(std::int64_t n) const;
  nlohmann::ordered_json toJson() const;
  bool operator==(const EntryFailoverPolicy&) const = default;
};

// Integers as the panel may send them: an integer, another number truncated, a decimal text.
std::optional<std::int64_t> readLenientInt(const nlohmann::ordered_json& value);
// A member object of a pool document; none when it is not usable.
std::optional<EntryAddress> parseEntryAddress(const nlohmann::ordered_json& value);
// None for any violation; the caller then keeps the default policy.
std::optional<EntryFailoverPolicy> parseEntryFailoverPolicy(const nlohmann::ordered_json& value);
// The first member that may be dialled and whose entry key is not among `skipped`.
std::optional<EntryAddress> firstUsableMember(const std::vector<EntryAddress>& members,
                                              const std::set<std::string>& skipped = {});
// The address, ":" and the port.
std::string formatEntryHostPort(const EntryAddress& entry, int port);

}  // namespace kq
