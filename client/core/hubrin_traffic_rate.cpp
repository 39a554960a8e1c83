/*
 * Public starts and stops only queue runStart and runStop on operationChain_, so their bodies do
 * not overlap. A start creates the client if there is none, starts it and subscribes to its
 * snapshot stream. Snapshots then go from the handler through sample and trafficRatesBetween to
 * replaceRates, which tells listeners. An error or the end of the stream leads to reset, which
 * keeps the client for the next start; a stop gives the client up.
 */
#include "client/core/hubrin_traffic_rate.h"

#include <algorithm>

#include "client/core/hubrin_secret.h"
#include "client/core/hubrin_traffic_pump.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {
namespace {

constexpr __int128 kDifferenceLimit = __int128{1} << 62;

// The subtraction is done in 128 bits because two 64-bit counters can differ by up to 2^64 - 1,
// more than int64 holds. With 2 seconds between snapshots, 900 to 1000 gives 50, and 900 to 100 is
// clamped to 0.
double perSecond(std::int64_t previous, std::int64_t next, __int128 seconds) {
  const __int128 difference = std::clamp<__int128>(__int128{next} - previous, 0, kDifferenceLimit);
  return static_cast<double>(difference) / static_cast<double>(seconds);
}

}  // namespace

std::optional<TrafficRates> trafficRatesBetween(const TrafficSnapshot& previous, const TrafficSnapshot& next) {
  const __int128 seconds = __int128{next.snapshotAtUnix} - previous.snapshotAtUnix;
  if (seconds <= 0) return std::nullopt;
  TrafficRates rates;
  for (const auto& [tag, counters] : next.perTag) {
    auto before = previous.perTag.find(tag);
    if (before == previous.perTag.end()) {
      // Without an earlier counter the whole total so far would pass for traffic of this interval,
      // so the tag starts at 0.
      rates[tag] = {};
      continue;
    }
    rates[tag] = {perSecond(before->second.uploadBytes, counters.uploadBytes, seconds),
                  perSecond(before->second.downloadBytes, counters.downloadBytes, seconds)};
  }
  return rates;
}

HubrinTrafficRate::HubrinTrafficRate(HubrinTrafficRateSetup setup) : setup_(std::move(setup)) {}

HubrinTrafficRate::~HubrinTrafficRate() {
  // Only tests destroy one. Closing marks the pump closed at once, so nothing reaches this object.
  if (subscription_) spawnDetached(subscription_->close(), "hubrin traffic stream close");
}

HubrinTrafficRate& HubrinTrafficRate::instance() {
  static HubrinTrafficRate* rate = new HubrinTrafficRate();  // process-wide, never destroyed
  return *rate;
}

void HubrinTrafficRate::log(const std::string& line) const {
  if (setup_.client.log) {
    setup_.client.log(line);
  } else {
    appLog(line);
  }
}

QCoro::Task<void> HubrinTrafficRate::start() {
  return operationChain_.enqueue([this] { return runStart(); });
}

QCoro::Task<void> HubrinTrafficRate::stop(bool stopDaemon) {
  return operationChain_.enqueue([this, stopDaemon] { return runStop(stopDaemon); });
}

QCoro::Task<void> HubrinTrafficRate::runStart() {
  if (running_ || disabledForProcess_) co_return;
  if (!client_) {
    // The daemon takes the secret when it starts and the client when it is made: a daemon about to
    // start gets a fresh one for its session, a daemon that runs keeps the one it has.
    const HubrinCoreAccess core = hubrinCoreAccess(setup_.client);
    const bool daemonRuns = core.daemonFunctionsBound() && core.listeningPort() > 0;
    if (!daemonRuns && !renewHubrinSecret()) {
      log("[HubrinTrafficRate] no signing secret for the daemon \xE2\x80\x94 staying idle");
      co_return;
    }
    client_ = std::make_shared<HubrinClient>(setup_.client);
  }
  if (!client_->isSupported()) {
    log("[HubrinTrafficRate] capability missing \xE2\x80\x94 staying idle");
    co_return;
  }
  if (std::exception_ptr failure = client_->start()) {
    disabledForProcess_ = true;
    log("[HubrinTrafficRate] hubrin start failed: " + errorText(failure) +
        " \xE2\x80\x94 disabling for the rest of this session (will retry on next app launch in case kernel fixes the "
        "underlying issue)");
    co_return;
  }
  // A snapshot from before a gap would spread the gap's traffic over one rate, so the first
  // snapshot of a new stream only sets the base.
  lastSnapshot_.reset();
  TrafficStreamHandlers handlers;
  handlers.onSnapshot = [this](const TrafficSnapshot& snapshot) { sample(snapshot); };
  handlers.onError = [this](std::exception_ptr error) {
    log("[HubrinTrafficRate] stream error: " + errorText(error) +
        " \xE2\x80\x94 resetting state so a future start() can bring it back up");
    reset();
  };
  handlers.onEnd = [this] {
    log("[HubrinTrafficRate] stream closed by pump (drained)");
    reset();
  };
  subscription_ = client_->trafficStream(std::move(handlers));
  running_ = true;
  startedOnce_ = true;
  log("[HubrinTrafficRate] started");
}

QCoro::Task<void> HubrinTrafficRate::runStop(bool stopDaemon) {
  // startedOnce_ lets a stop through after reset has cleared running_, so that it can still stop
  // the daemon and drop the client.
  if (!running_ && !startedOnce_) co_return;
  running_ = false;
  // Moving the pointer out empties subscription_ before the wait, while the local keeps the pump
  // alive until close finishes.
  if (auto pump = std::move(subscription_)) co_await pump->close();
  lastSnapshot_.reset();
  if (!rates_.value().empty()) rates_.set({});
  std::shared_ptr<HubrinClient> client = std::move(client_);
  if (stopDaemon) {
    // The stop before every engine stop drops the client and leaves the daemon running; the
    // disconnect's stop that follows still ends it, through a client that finds it.
    if (!client) client = std::make_shared<HubrinClient>(setup_.client);
    if (client->started() || client->pickUp()) client->stop();
  }
  if (client) client->close();
  log("[HubrinTrafficRate] stopped");
}

void HubrinTrafficRate::sample(const TrafficSnapshot& snapshot) {
  // The base moves on even when no rate results: after snapshots at 100, 100 and 102 seconds with
  // uploads 1000, 1500 and 3000, the rate is (3000 - 1500) / 2 = 750.
  std::optional<TrafficSnapshot> previous = std::exchange(lastSnapshot_, snapshot);
  if (!previous) return;
  std::optional<TrafficRates> next = trafficRatesBetween(*previous, snapshot);
  if (!next) return;
  replaceRates(std::move(*next));
}

void HubrinTrafficRate::replaceRates(TrafficRates next) {
  if (next == rates_.value()) {
    rates_.publish();  // a new sample, even with the same numbers
  } else {
    rates_.set(std::move(next));
  }
}

void HubrinTrafficRate::reset() {
  running_ = false;
  subscription_.reset();
  lastSnapshot_.reset();
  // An error followed by the end of the stream comes here twice; the second time the map is
  // already empty and listeners are not told again.
  if (!rates_.value().empty()) rates_.set({});
}

}  // namespace kq
