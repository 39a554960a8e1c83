#pragma once
// Reads the engine's traffic counters over its statistics API (QueryStats of the StatsService),
// with gRPC and the messages generated from the engine's own .proto files. One per session.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zuv {

class StatsClient {
 public:
  explicit StatsClient(int port);  // the API on 127.0.0.1:port
  ~StatsClient();
  StatsClient(const StatsClient&) = delete;
  StatsClient& operator=(const StatsClient&) = delete;

  // Counter name ("outbound>>>proxy>>>traffic>>>uplink") to value; nullopt when the call failed
  // or took longer than `limit`. Safe to call from several threads at once.
  std::optional<std::map<std::string, int64_t>> query(std::chrono::milliseconds limit) const;

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace zuv
