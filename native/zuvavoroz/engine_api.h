#pragma once
// The running engine's API services over gRPC, with the messages generated from the engine's own
// .proto files: traffic counters (StatsService), outbound handlers (HandlerService) and routing
// rules (RoutingService). Handler and rule configurations cross as the engine's own serialised
// messages, made by the engine's converter; nothing here knows a protocol's settings. One per
// session; every call is safe from several threads at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zuv {

class EngineApi {
 public:
  explicit EngineApi(const std::string& socketPath);  // the API on that Unix socket
  ~EngineApi();
  EngineApi(const EngineApi&) = delete;
  EngineApi& operator=(const EngineApi&) = delete;

  // Counter name ("outbound>>>proxy>>>traffic>>>uplink") to value; nullopt when the call failed
  // or took longer than `limit`.
  std::optional<std::map<std::string, int64_t>> query(std::chrono::milliseconds limit) const;

  // Each returns the engine's error text; empty on success.
  // `handler`: a serialised OutboundHandlerConfig.
  std::string addOutbound(const std::string& handler) const;
  std::string removeOutbound(const std::string& tag) const;
  // Replaces every routing rule with those of `router`, a serialised TypedMessage holding the
  // router's configuration. The engine keeps its domain strategy.
  std::string replaceRules(const std::string& router) const;

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace zuv
