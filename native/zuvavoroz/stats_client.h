#pragma once
// Reads the engine's traffic counters over its gRPC statistics API (one unary QueryStats call
// over cleartext HTTP/2 on loopback). Small, dependency-free and fast enough for direct calls.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zuv {

// Counter name ("outbound>>>proxy>>>traffic>>>uplink") to value; nullopt when the call failed.
std::optional<std::map<std::string, int64_t>> queryEngineStats(int port, std::chrono::milliseconds limit);

}  // namespace zuv
