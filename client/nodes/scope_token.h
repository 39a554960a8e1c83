#pragma once
// The fence of an asynchronous request: a result applies only while no newer request was issued
// and the sign-in and the airport are still the ones it was issued for.
#include <cstdint>
#include <string>
#include <utility>

namespace kq {

struct ScopeToken {
  std::int64_t sequence = 0;
  std::int64_t generation = 0;  // the login generation at issue
  std::string airportId;

  // Raises the counter and takes its new value.
  static ScopeToken issue(std::int64_t& counter, std::int64_t generation, std::string airportId) {
    return ScopeToken{++counter, generation, std::move(airportId)};
  }
  static bool matches(std::int64_t counter, const ScopeToken& token, std::int64_t generation,
                      const std::string& airportId) {
    return token.sequence == counter && token.generation == generation && token.airportId == airportId;
  }
};

}  // namespace kq
