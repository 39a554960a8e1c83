#pragma once
// The traffic engine of the stand-in core: one xray child process per session, started with its
// configuration on standard input and watched until it stops. One instance per process.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/zuvavoroz/api_socket.h"
#include "native/zuvavoroz/child_process.h"
#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/geo_data.h"
#include "native/zuvavoroz/engine_api.h"
#include "native/zuvavoroz/live_changes.h"
#include "native/zuvavoroz/tun_capture.h"

namespace zuv {

inline constexpr const char* kCoreVersion = "0.2.0";

// The core's lifecycle state as dravi_lifecycle_state reports it; 0 means stopped.
enum class Lifecycle : int32_t { idle = 0, starting = 1, running = 2, stopping = 3 };

// Why the engine stopped, from its last output lines: the last `lines` of them, or for a Go panic
// (whose trace ends in lines that say nothing) the panic's reason and the function that raised it.
std::string exitReason(const std::deque<std::string>& tail, size_t lines);

// The engine's command line after the program: run with the JSON configuration on standard input.
const std::vector<std::string>& engineRunArguments();

// The engine's complete environment: this process's, without what would let the outside choose
// its configuration or data, with its geo data taken from `assets`.
Environment engineEnvironment(const std::string& assets);

// `line` with every occurrence of the secrets replaced by "[redacted]".
std::string redacted(std::string line, const std::vector<std::string>& secrets);

struct Counters {
  int64_t uplink = 0;
  int64_t downlink = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> perOutbound;  // installed tag -> (up, down)
};

class Engine {
 public:
  static Engine& instance();

  // 0 on success; otherwise `error` says what went wrong.
  int setup(const std::string& dataDir, std::string& error);
  int begin(const std::string& compactJson, std::string& error);
  int end(std::string& error);
  // Starts the running session again with the desktop TUN's additions, or without them; 0 on
  // success. When the capture fails to start, the session runs on without it and -1 says why.
  int setCapture(std::optional<TunCapture> capture, std::string& error);
  std::optional<TunCapture> capture() const;
  // Whether the node of the session started last carries IPv6 (nodeCarriesIpv6).
  bool ipv6ThroughNode() const;

  // Changes to the running session. 0 (or, for the batch, the number of outbounds installed) on
  // success; -1 when nothing changed; -3 when the engine may hold a part of the change.
  int swapOutbound(const std::string& outboundJson, std::string& error);
  int swapOutbounds(const std::string& requestJson, std::string& error);
  int setActiveOutbound(const char* tag, std::string& error);
  int reloadRouting(const std::string& routingJson, std::string& error);
  // Puts lane set `name` into the routing of lane session `session` (the one begin started); the
  // error text, empty on success. The set in force stays when it fails.
  std::string installLaneSet(std::uint64_t session, const std::string& name, const LaneSetEntries& entries);

  bool running() const;
  Lifecycle lifecycle() const;
  Counters counters();
  std::string logTail() const;
  // The traffic of one outbound of the running session, for {"outbound_tag": compact or installed
  // tag}: {"schema_version": 1, "outbound_tag" (installed), "scope_id" (the outbound's install
  // generation: a swap that changes it gives a new one), "connection_session_id",
  // "upload_bytes", "download_bytes"}. The engine keeps no breaker, so there is no "breaker".
  // None when no session runs, the tag is not installed or the request is not such an object.
  std::optional<nlohmann::ordered_json> egressTraffic(const std::string& requestJson);
  nlohmann::ordered_json capabilities() const;
  nlohmann::ordered_json runtimeStatus();
  int setFileLog(bool enabled, std::string& error);
  // Strict UDP for the sessions started from now on; -1 while a running session keeps the other
  // policy (the value still holds for the next start).
  int setUdpFailLoud(bool enabled, std::string& error);
  bool udpFailLoud() const { return udpFailLoud_.load(); }
  int setCrashDir(const std::string& dir, std::string& error);
  // The folder given to setCrashDir; empty before it.
  std::string crashDir() const;

  // Where the geo data files are taken from: the data directory when it holds them, else the
  // folder of this library.
  std::string assetDir() const;
  // The engine program beside this library; empty when it is not there.
  static std::string enginePath();
  // The folder of this library; empty when it cannot be told.
  static std::string libraryDirectory();
  // The data directory given to setup; empty before it.
  std::string dataDir() const;

 private:
  Engine() = default;
  void onOutput(std::string_view line);
  void onExit(int status);
  void writeCrashNote(int status);
  // Refuses a live change that would turn an outbound the strict UDP rules were built around into
  // one that carries UDP differently: those rules are made at the start.
  void checkUdpCarriage(const std::vector<nlohmann::ordered_json>& outbounds) const;
  // Keeps the running session's record of which outbounds carry UDP after a swap.
  void noteUdpCarriage(const std::vector<nlohmann::ordered_json>& outbounds);
  bool waitUntilListening(const std::vector<ListenEndpoint>& listeners, const ApiSocket& api, std::string& error);
  void stopChild();
  int beginLocked(const std::string& compactJson, std::string& error);
  void endLocked();
  void setCaptureInfo(std::optional<TunCapture> capture);
  void addSecrets(const std::vector<std::string>& secrets);
  // Runs `change` against the running session; the codes as for the public calls.
  int change(const std::function<void(LiveChanges&, const std::vector<std::string>& secrets)>& change,
             std::string& error);

  std::mutex lifecycleMutex_;  // begin/end/setup, one at a time
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<ApiSocket> apiSocket_;  // of the session's engine; outlives it, for the files it leaves
  std::unique_ptr<LiveChanges> live_;  // while a session runs
  TranslateContext context_;           // the running session's
  std::string compact_;                // the running session's configuration, as begin had it
  bool tunDns_ = false;                // whether it has a DNS section for the device's queries
  nlohmann::ordered_json routing_;     // the running compact routing section, for lane set changes
  std::uint64_t laneSession_ = 0;      // the running session's lane sets; 0 while none runs
  std::uint64_t laneSessions_ = 0;

  // What the status report shows of the running session; read without the lifecycle lock, so a
  // status query never waits for a start or a stop in progress.
  struct SessionInfo {
    std::vector<ListenEndpoint> listeners;
    std::vector<std::string> outboundTags;
    std::vector<std::string> unresolvedGeoTags;
    std::string connectionSessionId;
    nlohmann::ordered_json outboundFamily;
    bool ipv6ThroughNode = false;
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> generations;  // tag -> (digest, install generation)
    long pid = 0;
  };
  // Gives each outbound whose configuration is new or changed a new install generation.
  void noteGenerations(const nlohmann::ordered_json& outbounds);

  mutable std::mutex infoMutex_;  // everything below
  std::string dataDir_;
  std::string crashDir_;
  bool fileLog_ = false;
  std::deque<std::string> tail_;
  int shownLogRank_ = 2;  // the session's asked level (logLevelRank); lines below it are not shown
  std::uint64_t generationCounter_ = 0;
  std::vector<std::string> secrets_;  // of the session's configuration
  std::string lastExit_;
  SessionInfo session_;
  Counters lastCounters_;
  std::shared_ptr<const EngineApi> api_;  // while a session runs
  std::optional<TunCapture> capture_;  // written under both locks
  std::atomic<int32_t> lifecycle_{0};
  std::atomic<bool> udpFailLoud_{false};         // for the next start
  std::atomic<bool> sessionUdpFailLoud_{false};  // the running session's
};

}  // namespace zuv
