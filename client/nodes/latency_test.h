#pragma once
// The latency test of server nodes through the native core. Probes run in up to four worker
// threads per batch; each opens the core library itself by its verified absolute path and hands
// back only plain values, so no blocking core call reaches the UI thread. Node host names are
// resolved beforehand (LatencyHostResolver) and written into the probe outbounds. The batch has a
// hard limit; a worker still busy then is abandoned (a thread cannot be killed) and whatever it
// sends later is dropped by its batch number. Results are written into the nodes on the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/records/core_ping_result.h"
#include "client/foundation/async/clock.h"
#include "client/lanes/liveness_outcomes.h"
#include "client/nodes/latency_host_resolver.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class ZuvavOroz;

struct LatencyJob {
  std::size_t index = 0;  // position of the node in the batch list
  std::string nodeName;
  std::string outboundJson;
};

struct LatencyTestSetup {
  ZuvavOroz* core = nullptr;                              // default ZuvavOroz::instance()
  Clock* clock = nullptr;                                 // default Clock::system(); the batch limits
  std::filesystem::path executableDir;                    // default: the running executable's folder
  std::function<std::filesystem::path()> currentDir;      // default std::filesystem::current_path
  std::function<std::filesystem::path()> appSupportDir;   // default appSupportDir(); may throw
  std::function<std::filesystem::path()> crashDir;        // default coreCrashDir
  // The airport's "latency_multiplier" feature; none without a configuration.
  std::function<std::optional<double>()> latencyMultiplier;
  // The airport configuration's "dns_list" entries (bypassed while the names are resolved).
  std::function<std::vector<std::string>()> dnsList;
  // In a TUN session, runs `action` with the addresses bypassed (MirdCore's latency bypass
  // extension); unset: the action runs as it is (no TUN session on this platform).
  std::function<QCoro::Task<void>(std::vector<std::string> addresses, std::function<QCoro::Task<void>()> action)>
      withBypass;
  // The node's current entry endpoint from the entry pool, for nodes with an entry pool origin;
  // unset: every node is probed as it is.
  std::function<QCoro::Task<std::optional<ServerNode>>(ServerNode node)> entryEndpoint;
  // The outbound of a node (MirdCore::outboundForNode by default); throws when it has none.
  std::function<nlohmann::ordered_json(const ServerNode&)> outboundForNode;
  LatencyHostResolverSetup resolver;
};

class LatencyTest {
 public:
  static constexpr std::size_t kMaxWorkers = 4;
  static constexpr std::uint32_t kProbeTimeoutMs = 5000;
  static constexpr std::chrono::milliseconds kPerJobLimit{7500};
  static constexpr std::chrono::milliseconds kBatchSlack{2000};
  static constexpr std::chrono::milliseconds kAbandonGrace{300};

  using OnResult = std::function<void(const ServerNode& node, std::optional<int> latencyMs)>;

  explicit LatencyTest(LatencyTestSetup setup = {});
  static LatencyTest& instance();

  // Loads and sets up the core for tests once; fills coreLibraryPath.
  QCoro::Task<bool> ensureCoreReady();

  // Probes the nodes and writes each result into its node; the nodes must outlive the batch.
  // Throws StateError "Mird FFI initialization failed for latency test" when the core cannot be
  // made ready.
  QCoro::Task<void> runBatch(std::vector<ServerNode*> nodes, OnResult onResult = {});

  // One ping of the node by the core on a worker, in its map form; none when the core cannot be
  // made ready or the ping gives nothing. Throws when the node has no outbound.
  QCoro::Task<std::optional<nlohmann::ordered_json>> pingNodeInWorker(ServerNode node, std::uint32_t timeoutMs);
  // The fresh-egress liveness probe of a node (within 16 s), through the core's own dial.
  QCoro::Task<LivenessProbeOutcome> probeLiveness(ServerNode node);
  static constexpr std::uint32_t kLivenessTimeoutMs = 16000;

  // The node smart connect should use: the lowest displayed latency, else the first degraded one.
  static ServerNode* pickBestNode(const std::vector<ServerNode*>& nodes,
                                  std::optional<double> latencyMultiplier = std::nullopt);

  // maxChunk x 7500 ms + 2000 ms.
  static std::chrono::milliseconds batchLimit(std::size_t maxChunk);
  static void applyResult(ServerNode& node, const std::optional<CorePingResult>& result);
  // The probe outbound with resolved hosts written in (server block "s": "address", every "vn"
  // entry's "a", and an "endpoint" "ip" left empty); true when something changed.
  static bool applyResolvedHosts(nlohmann::ordered_json& outbound, const std::map<std::string, std::string>& hosts);

  // The connection service's latency bypass extension, installed once it is wired (see the setup's field).
  void setBypassExtension(decltype(LatencyTestSetup::withBypass) withBypass) { setup_.withBypass = std::move(withBypass); }
  // The entry pool's entry of a node, installed once the pool is wired (see the setup's field).
  void setEntryEndpoint(std::function<QCoro::Task<std::optional<ServerNode>>(ServerNode node)> entryEndpoint) {
    setup_.entryEndpoint = std::move(entryEndpoint);
  }

  int httpPort = 21081;
  bool coreReady = false;
  std::optional<std::filesystem::path> coreLibraryPath;

  // One batch's collection state, shared with its workers' replies.
  struct Batch;

 private:
  QCoro::Task<void> probePhase(std::shared_ptr<Batch> batch, std::vector<std::vector<LatencyJob>> jobs);
  QCoro::Task<void> guarded(std::vector<std::string> addresses, std::function<QCoro::Task<void>()> action);

  LatencyTestSetup setup_;
  Clock& clock_;
  std::int64_t batchNumber_ = 0;
};

// The latency shown for a node: none untested, negative as it is, else latencyMs x the airport's
// multiplier (a finite number above 0, else 1), rounded half away from zero, at least 1.
std::optional<int> displayedLatency(const ServerNode& node, std::optional<double> latencyMultiplier);

// A stage at which the proxy path itself worked: "timeout", "target_handshake", "target_http".
bool isTargetSideFailure(const CorePingResult& result);

}  // namespace kq
