#pragma once
// The relay origins of the panel client and the session affinity between them. In the
// "v3-required" transport the only candidate is the airport's trusted origin, so there is no relay
// to choose and nothing to learn: the reports are accepted and change nothing, and the affinity
// epoch stays 0.
#include <cstdint>
#include <string>

namespace kq {

class MiddlewareManager {
 public:
  static MiddlewareManager& instance() {
    static auto* manager = new MiddlewareManager;
    return *manager;
  }

  // Makes the airport the owner of what is learnt; gives the current affinity epoch.
  std::int64_t bindAirport(const std::string& /*airportId*/) { return epoch_; }
  std::int64_t noteFailure(const std::string& /*origin*/, std::int64_t /*generation*/, const std::string& /*airportId*/,
                           std::int64_t /*affinityEpoch*/) {
    return epoch_;
  }
  void noteSuccess(const std::string& /*origin*/, const std::string& /*airportId*/) {}
  void noteValidatedSuccess(const std::string& /*origin*/, std::int64_t /*generation*/, const std::string& /*airportId*/,
                            bool /*hasSessionToken*/, bool /*isSignInAction*/, std::int64_t /*affinityEpoch*/) {}

 private:
  std::int64_t epoch_ = 0;
};

}  // namespace kq
