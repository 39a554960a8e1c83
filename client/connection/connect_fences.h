#pragma once
// The process-wide fences of connect and teardown work: `connectEpoch` moves on with every connect
// and teardown that ends a session, so delayed work captured under an older value gives up;
// `boundedTeardownsInFlight` counts teardowns that run under a time bound, while which a recovery
// must not disconnect; `userConnectEpoch` counts the connects the user asked for. Header-only, so
// the shell's connection epoch can use it without the connection service. UI thread only.
#include <cstdint>

namespace kq {

struct ConnectFences {
  std::uint64_t connectEpoch = 0;
  int boundedTeardownsInFlight = 0;
  // Raised by every connect the user asked for: an automatic connect that waited for the lifecycle
  // lock meanwhile gives way.
  std::uint64_t userConnectEpoch = 0;

  std::uint64_t advanceEpoch() { return ++connectEpoch; }
  bool isCurrent(std::uint64_t captured) const { return captured == connectEpoch; }

  static ConnectFences& instance() {
    static ConnectFences fences;  // trivially destructible; lives for the process
    return fences;
  }
};

}  // namespace kq
