#pragma once
// The classification of an error text into a "KQ-C" code by ordered phrase rules: used for connect
// failures and every failure without a better code.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/enums/connection_enums.h"

namespace kq {

struct ClientErrorCode {
  ConnectionFailureKind kind = ConnectionFailureKind::unknown;
  std::string code;            // "KQ-C" and three digits
  std::string slug;            // snake case; callers report it as a support class
  std::vector<int> args;       // the ports in use for localPortInUse, empty otherwise
  bool operator==(const ClientErrorCode&) const = default;
};

// `skewSeconds`: the recent server clock skew; with |skew| >= 90 s a REALITY rejection or handshake
// failure is classified as the device clock being off.
ClientErrorCode classifyClientError(std::string_view text, std::optional<long long> skewSeconds = std::nullopt);
ClientErrorCode classifyClientError(const std::exception_ptr& failure, std::optional<long long> skewSeconds = std::nullopt);

}  // namespace kq
