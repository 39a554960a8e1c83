#pragma once
// Who the client is, as the core's bundle runtime matches scoped kill switches against it.
#include <optional>
#include <string>

namespace kq {

struct BundleClientIdentity {
  std::optional<std::string> authAccountHash;
  std::optional<std::string> userEmail;
  std::optional<std::string> airportId;
  std::optional<std::string> nodeId;
  bool operator==(const BundleClientIdentity&) const = default;
};

}  // namespace kq
