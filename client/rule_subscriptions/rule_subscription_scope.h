#pragma once
// What every asynchronous rule operation was started under: the airport, the store's epoch and the
// login generation. A changed scope ends the operation as superseded.
#include <cstdint>
#include <string>

namespace kq {

struct RuleSubscriptionScope {
  std::string airportId;
  std::int64_t epoch = 0;
  std::int64_t authGeneration = 0;

  // "<airport>::<epoch>::<generation>::<suffix>": names the flights, drains and chains of this scope.
  std::string operationKey(const std::string& suffix) const {
    return airportId + "::" + std::to_string(epoch) + "::" + std::to_string(authGeneration) + "::" + suffix;
  }
  bool operator==(const RuleSubscriptionScope&) const = default;
};

}  // namespace kq
