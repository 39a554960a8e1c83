#pragma once
// The local daemon: an HTTP and WebSocket server on 127.0.0.1 that serves the engine's traffic
// counters as snapshot documents, GET "/api/v1/traffic" once and "/api/v1/traffic/ws" as a text
// frame every second. One thread serves every connection over non-blocking sockets.
//
// With the environment variable "TESSORAN_HUBRIN_HMAC_SECRET" set (read at each start) every
// request must carry "X-Hubrin-Timestamp" (Unix seconds, within 30 s of this clock) and
// "X-Hubrin-Auth" (hex HMAC-SHA-256 under the secret of "v1\nGET\n<path>\n<timestamp>"); each
// accepted pair is refused if it comes again within the window. Others get 401.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuv {

inline constexpr const char* kHubrinSecretVariable = "TESSORAN_HUBRIN_HMAC_SECRET";

// The request signature check, apart from the server so that it can be tested alone.
class HubrinSignatureCheck {
 public:
  static constexpr int64_t kSkewSeconds = 30;

  explicit HubrinSignatureCheck(std::string secret) : secret_(std::move(secret)) {}
  bool required() const { return !secret_.empty(); }
  // True when the request may be served; an accepted signature is remembered while it is valid.
  bool accept(const std::string& path, const std::optional<std::string>& timestamp,
              const std::optional<std::string>& signature, int64_t nowUnix);

 private:
  std::string secret_;
  std::set<std::pair<int64_t, std::string>> seen_;  // accepted (timestamp, signature bytes)
};

// The HMAC over the signed text, as 64 lower-case hex digits (also what tests sign with).
std::string hubrinSignature(const std::string& secret, const std::string& path, const std::string& timestamp);

class HubrinDaemon {
 public:
  static constexpr int kAlreadyRunning = -5;
  using Snapshot = std::function<nlohmann::ordered_json()>;

  explicit HubrinDaemon(Snapshot snapshot, std::chrono::milliseconds pushInterval = std::chrono::seconds(1));
  ~HubrinDaemon();
  HubrinDaemon(const HubrinDaemon&) = delete;
  HubrinDaemon& operator=(const HubrinDaemon&) = delete;

  // The one daemon of the core, over the engine's counters.
  static HubrinDaemon& instance();

  // The port bound on 127.0.0.1 (0: any free one); kAlreadyRunning or -1 with `error` otherwise.
  int start(uint16_t port, std::string& error);
  // Closes every WebSocket with code 1000, then every connection; 0 (also when not running).
  int stop();
  // -1 when not running.
  int listeningPort() const;

 private:
  struct Server;
  Snapshot snapshot_;
  std::chrono::milliseconds pushInterval_;
  mutable std::mutex mutex_;  // start and stop, one at a time
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{-1};
};

}  // namespace zuv
