#pragma once
// HubrinClient: the client of the core's local daemon on 127.0.0.1. It starts the daemon through
// the core or picks up one that already runs, signs its requests when a secret is configured,
// fetches traffic snapshots and opens their WebSocket stream. One per run of the traffic rate,
// from a start to the next stop. UI thread only.
//
// The secret comes only from the environment variable "TESSORAN_HUBRIN_HMAC_SECRET", read once at
// creation; neither it nor a signature is ever logged.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/traffic_snapshot.h"

class QNetworkAccessManager;
class QWebSocket;

namespace kq {

class Clock;
class HubrinTrafficPump;
struct TrafficStreamHandlers;
class ZuvavOroz;

inline constexpr const char* kHubrinSecretVariable = "TESSORAN_HUBRIN_HMAC_SECRET";
inline constexpr const char* kHubrinTrafficPath = "/api/v1/traffic";
inline constexpr const char* kHubrinTrafficStreamPath = "/api/v1/traffic/ws";

// The core's side of the daemon as the client reaches it: whether the three daemon functions are
// bound, a fresh capabilities document, the three calls and the core's last error.
struct HubrinCoreAccess {
  std::function<bool()> daemonFunctionsBound;
  std::function<std::optional<nlohmann::ordered_json>()> capabilities;  // may raise
  std::function<int64_t()> start;
  std::function<int64_t()> stop;
  std::function<int64_t()> listeningPort;
  std::function<std::optional<std::string>()> lastError;

  static HubrinCoreAccess of(ZuvavOroz& core);
};

struct HubrinClientSetup {
  ZuvavOroz* core = nullptr;                  // default ZuvavOroz::instance(), unless `access` is given
  std::optional<HubrinCoreAccess> access;     // tests: a daemon of their own
  Clock* clock = nullptr;                     // default Clock::system(): signing time, budgets, timers
  std::function<void(std::string_view)> log;  // default appLog
};

// The core's side as a client made with `setup` reaches it.
HubrinCoreAccess hubrinCoreAccess(const HubrinClientSetup& setup);

// A QWebSocket released with deleteLater, so that it may be dropped inside one of its signals.
struct DeleteLater {
  void operator()(QWebSocket* socket) const;
};
using HubrinSocket = std::unique_ptr<QWebSocket, DeleteLater>;

class HubrinClient : public std::enable_shared_from_this<HubrinClient> {
 public:
  static constexpr std::chrono::seconds kRequestBudget{3};

  explicit HubrinClient(HubrinClientSetup setup = {});
  ~HubrinClient();
  HubrinClient(const HubrinClient&) = delete;
  HubrinClient& operator=(const HubrinClient&) = delete;

  // All three daemon functions bound and a fresh capabilities document saying
  // "hubrin" -> "embedded_supported" true.
  bool isSupported();
  // Null on success (started, port set); otherwise the HubrinFailure, returned rather than raised.
  std::exception_ptr start();
  // Takes the daemon that already listens, without starting one: started and port set; false when
  // none listens or the core lacks the daemon functions.
  bool pickUp();
  // Stops the daemon when this client started or found it.
  void stop();
  // Closes the HTTP client and forgets the port; the daemon keeps running.
  void close();

  // "X-Hubrin-Timestamp" and "X-Hubrin-Auth" for one request; none without a secret.
  std::vector<std::pair<std::string, std::string>> signedHeaders(const std::string& path) const;

  // Fails with a HubrinFailure, or FormatException for an unreadable snapshot.
  QCoro::Task<TrafficSnapshot> fetchSnapshot();
  // An open WebSocket to the snapshot stream; fails with a HubrinFailure or the connection error
  // (SocketException).
  QCoro::Task<HubrinSocket> openWebSocket();
  // A stream of snapshots that ends after its first error; the pump starts on the next turn of
  // the event loop, and closing it cancels the stream.
  std::shared_ptr<HubrinTrafficPump> trafficStream(TrafficStreamHandlers handlers);

  bool started() const { return started_; }
  int port() const { return port_; }
  Clock& clock() const;
  void log(const std::string& line) const;

 private:
  QCoro::Task<std::string> get(std::string path);
  QNetworkAccessManager& http();

  std::optional<std::string> secret_;
  HubrinCoreAccess core_;
  Clock* clock_;
  std::function<void(std::string_view)> log_;
  std::unique_ptr<QNetworkAccessManager> http_;
  bool started_ = false;
  int port_ = -1;
};

}  // namespace kq
