#pragma once
// The latency probe of one outbound: a throwaway engine with a loopback SOCKS inbound and the
// probed outbound only, through which the target is fetched twice over one connection (cold,
// then warm). The engine is killed when the probe ends, whatever the path. The answer is the
// ping result document: {"ok": true, "returned_ms", "cold_ms", "warm_ms", "target",
// "target_label", "used_fallback_target", "used_cold_fallback"} or {"ok": false, "failure_kind",
// "degraded", "error", "failure_stage"}.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuv {

// A target read from "ping_targets.dat" (a JSON document {"targets": [{"url", "label"}]}): plain
// HTTP only, so the measured time is the proxy path's and no TLS check can fail on its own.
struct ProbeTarget {
  std::string url;
  std::string label;
  std::string host;
  int port = 80;
  std::string path = "/";
};

inline constexpr const char* kProbeTargetsFile = "ping_targets.dat";

// The targets of the file in `dir`, first the primary, then the fallbacks; empty with `error`
// when the file is missing or unreadable.
std::vector<ProbeTarget> readProbeTargets(const std::string& dir, std::string& error);

// Runs the probe, blocking. `cancelled` is checked throughout; a cancelled probe ends at once
// (the engine killed) with the stage "cancelled". A time-out of 0 means 5000 ms.
nlohmann::ordered_json runLatencyProbe(const std::string& outboundJson, uint32_t timeoutMs,
                                       const std::vector<ProbeTarget>& targets, const std::atomic<bool>& cancelled);

// The asynchronous probes of the C ABI: each runs on a thread of its own. Start gives a task id, or
// -1 when the input is missing or too many probes run; poll gives the answer once it is there.
class LatencyProbes {
 public:
  static LatencyProbes& instance();
  int64_t start(std::string outboundJson, uint32_t timeoutMs, std::vector<ProbeTarget> targets);
  std::optional<std::string> poll(int64_t task);
  int32_t cancel(int64_t task);  // 0 for a known task, -1 otherwise
  void forget(int64_t task);     // cancels a running probe; its thread ends on its own
  int running() const;           // probes whose thread has not finished, forgotten ones included

 private:
  LatencyProbes() = default;
};

}  // namespace zuv
