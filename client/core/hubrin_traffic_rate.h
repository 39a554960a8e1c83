#pragma once
// HubrinTrafficRate: the one process-wide consumer of the local daemon's snapshot stream. It turns
// consecutive snapshots into upload and download rates in bytes per second per outbound tag and
// tells its listeners, so that the home screen can show the connected node's speed under the
// node's outbound tag. The connection service starts it after a connect and stops it at
// disconnect; a start that brings the daemon up first gives it a fresh signing secret, so every
// daemon session has its own. Starts and stops run one after another in the order they were
// asked for. A daemon problem never fails them: the rate logs it and stays idle, or, when the
// daemon cannot be started, disables itself until the process ends. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/core/hubrin_client.h"
#include "client/core/traffic_snapshot.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/serial_queue.h"

namespace kq {

class HubrinTrafficPump;

// Upload and download of one outbound tag, in bytes per second.
struct TrafficTagRate {
  double upload = 0;
  double download = 0;
  bool operator==(const TrafficTagRate&) const = default;
};

using TrafficRates = std::map<std::string, TrafficTagRate>;

// The rates from one snapshot to the next; none when the second is not later than the first.
// Tags absent from `next` are dropped, tags new in it give 0; a counter that went backwards gives
// 0, and a difference is held at 2^62.
std::optional<TrafficRates> trafficRatesBetween(const TrafficSnapshot& previous, const TrafficSnapshot& next);

struct HubrinTrafficRateSetup {
  HubrinClientSetup client;  // for each client the rate creates
};

class HubrinTrafficRate {
 public:
  explicit HubrinTrafficRate(HubrinTrafficRateSetup setup = {});
  ~HubrinTrafficRate();
  HubrinTrafficRate(const HubrinTrafficRate&) = delete;
  HubrinTrafficRate& operator=(const HubrinTrafficRate&) = delete;

  // Created on first use, never destroyed.
  static HubrinTrafficRate& instance();

  QCoro::Task<void> start();
  // With stopDaemon the daemon is stopped too (final disconnect), also one that an earlier stop
  // left running; without it only this process's transports close (before the engine stops).
  QCoro::Task<void> stop(bool stopDaemon);

  const TrafficRates& rates() const { return rates_.value(); }
  [[nodiscard]] Subscription subscribe(std::function<void(const TrafficRates&)> listener) {
    return rates_.subscribe(std::move(listener));
  }

  bool running() const { return running_; }
  bool startedOnce() const { return startedOnce_; }
  bool disabledForProcess() const { return disabledForProcess_; }
  const std::shared_ptr<HubrinClient>& client() const { return client_; }

 private:
  QCoro::Task<void> runStart();
  QCoro::Task<void> runStop(bool stopDaemon);
  void sample(const TrafficSnapshot& snapshot);
  void reset();
  void replaceRates(TrafficRates next);
  void log(const std::string& line) const;

  HubrinTrafficRateSetup setup_;
  std::shared_ptr<HubrinClient> client_;
  std::shared_ptr<HubrinTrafficPump> subscription_;
  std::optional<TrafficSnapshot> lastSnapshot_;
  ObservableValue<TrafficRates> rates_;
  bool running_ = false;
  bool startedOnce_ = false;
  SerialQueue operationChain_;
  bool disabledForProcess_ = false;
};

}  // namespace kq
