/*
 * Runs one TUN session for the process: the engine opens the device, TunNetwork then lays routes
 * and rules over it, and a stop undoes the two in the opposite order. One session lock serialises
 * start, stop, bypass updates and recovery, while a second, separate lock guards what the watcher
 * thread shares with those waiting on health. The watcher starts only once the network is
 * complete, and it must be joined before the network is dropped, because it reads it. An
 * asynchronous start runs the same blocking start on a detached thread and leaves its outcome in a
 * task that callers look up by id.
 */
#include "native/zuvavoroz/desktop_tun.h"

#include <chrono>
#include <fstream>
#include <vector>

#include <net/if.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/ip_command.h"
#include "native/zuvavoroz/route_request.h"

namespace zuv {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeviceLimit = 5s;
constexpr auto kWatchInterval = 500ms;

// The route helper beside the engine; empty when there is none.
std::string routeHelperPath() {
  std::string dir = Engine::libraryDirectory();
  if (dir.empty()) return {};
  std::string path = dir + "/" + kRouteHelperName;
  // A helper that is present but not executable counts as none, so callers have one empty value to
  // test for.
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Without the capability in this process, the engine (the device, its sockets' mark) and the
// route helper (the routes and rules) must each carry it.
bool capabilityAvailable() {
  if (processHoldsNetAdmin()) return true;
  std::string helper = routeHelperPath();
  std::string engine = Engine::enginePath();
  return !helper.empty() && !engine.empty() && fileCarriesNetAdmin(helper) && fileCarriesNetAdmin(engine);
}

// Off on a kernel without IPv6, or one that keeps it off on new devices: the device then gets no
// IPv6 address and IPv6 has no path through the node.
bool ipv6EnabledOn(const std::string& device) {
  // The kernel keeps this flag per interface, so the question makes sense only after the device
  // has appeared. A missing or unreadable flag fails the extraction and counts as IPv6 off.
  std::ifstream flag("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6");
  int disabled = 1;
  return (flag >> disabled) && disabled == 0;
}

bool waitForDevice(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + kDeviceLimit;
  // if_nametoindex gives 0 for a name without an interface. The deadline is looked at only after a
  // failed lookup, so a device that is already there succeeds without sleeping.
  while (::if_nametoindex(name.c_str()) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// The outcome of one asynchronous start. The map and the worker thread share ownership, so
// forgetting the id during a start leaves the worker a valid object to write to.
struct DesktopTun::Task {
  std::atomic<int32_t> status{0};
  std::mutex mutex;
  std::string error;
};

DesktopTun& DesktopTun::instance() {
  static DesktopTun tun;
  return tun;
}

DesktopTun::~DesktopTun() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

std::string DesktopTun::statePath(std::string& error) const {
  std::string folder = Engine::instance().dataDir();
  if (folder.empty()) error = "tun: the core is not set up (no data directory)";
  return folder.empty() ? std::string() : folder + "/" + kStateFileName;
}

bool DesktopTun::running() const {
  std::lock_guard lock(mutex_);
  return network_ != nullptr;
}

std::string DesktopTun::probe() const {
  std::vector<std::string> errors;
  if (IpCommand::program().empty()) errors.push_back("iproute2's ip program is not installed");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) errors.push_back("/dev/net/tun is not available");
  if (!capabilityAvailable()) {
    errors.push_back("neither the core nor the engine and " + std::string(kRouteHelperName) +
                     " hold CAP_NET_ADMIN (routes and the device need it)");
  }
  if (!Engine::instance().running()) errors.push_back("the engine is not running");
  return nlohmann::json{{"can_start", errors.empty()}, {"errors", errors}}.dump();
}

int DesktopTun::start(const std::string& bypassJson, std::string& error) {
  std::lock_guard lock(mutex_);
  if (network_) {
    error = "tun: already running";
    return -1;
  }
  std::string path = statePath(error);
  if (path.empty()) return -1;
  IpCommand::setRouteHelper(routeHelperPath());
  TunLayout layout;
  BypassSet bypass;
  // The list is parsed before the engine or any route is touched, so a malformed one costs nothing
  // to refuse.
  try {
    bypass = parseBypassList(bypassJson, layout.deviceCidrs());
  } catch (const BypassError& e) {
    error = e.what();
    return -1;
  }
  auto network = std::make_unique<TunNetwork>(layout, TunStateFile(path));
  try {
    // What an earlier session left goes first: its rule would hold the table.
    network->release();
    network->noteDevice();
  } catch (const std::exception& e) {
    error = std::string("tun: ") + e.what();
    return -1;
  }
  Engine& engine = Engine::instance();
  if (engine.setCapture(TunCapture{layout.device, layout.mtu, layout.mark}, error) != 0) {
    error = "tun: the engine did not start its device: " + error;
    network->release();
    return -1;
  }
  try {
    // Throwing here sends a device that did not appear through the same rollback as a failed route
    // change.
    if (!waitForDevice(layout.device)) throw TunError("the engine did not create " + layout.device);
    network->capture(bypass, ipv6Guard_, engine.ipv6ThroughNode() && ipv6EnabledOn(layout.device));
  } catch (const std::exception& e) {
    error = std::string("tun: ") + e.what();
    // Routes go before the device they point at. The engine's own error is discarded so that the
    // caller still gets the reason the start failed.
    network->release();
    std::string ignored;
    engine.setCapture(std::nullopt, ignored);
    return -1;
  }
  // Set only after every step has succeeded, so running() does not report a half-built session.
  network_ = std::move(network);
  {
    std::lock_guard health(healthMutex_);
    // This must be true before the thread starts, or watch() could find it false and return at
    // once.
    watching_ = true;
  }
  watcher_ = std::thread([this] { watch(); });
  return 0;
}

// The caller holds mutex_. Joining under it cannot deadlock, since the watcher only tries that
// lock. The flag changes under healthMutex_ so that the wake-up cannot fall between the watcher's
// check and its wait.
void DesktopTun::stopLocked() {
  if (watcher_.joinable()) {
    {
      std::lock_guard health(healthMutex_);
      watching_ = false;
    }
    healthChanged_.notify_all();
    watcher_.join();
  }
  if (!network_) return;
  try {
    network_->release();
  } catch (const std::exception&) {
    // A record that no longer parses is left for the next recovery to refuse loudly.
  }
  network_.reset();
  if (Engine::instance().capture()) {
    std::string ignored;
    Engine::instance().setCapture(std::nullopt, ignored);
  }
}

void DesktopTun::stop() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

int DesktopTun::updateBypass(const std::string& bypassJson, std::string& error) {
  std::lock_guard lock(mutex_);
  BypassSet bypass;
  try {
    // Parsed ahead of the session check: a bad list gives its own reason even when no session
    // runs.
    bypass = parseBypassList(bypassJson, TunLayout{}.deviceCidrs());
  } catch (const BypassError& e) {
    error = e.what();
    return -1;
  }
  if (!network_) {
    error = "tun: not running";
    return -1;
  }
  try {
    network_->replaceBypass(bypass);
  } catch (const std::exception& e) {
    error = std::string("tun: ") + e.what();
    return -3;
  }
  return 0;
}

int DesktopTun::recoverOrphans(std::string& error) {
  std::lock_guard lock(mutex_);
  if (network_) return 0;  // this session's own objects are not orphans
  std::string path = statePath(error);
  if (path.empty()) return -1;
  IpCommand::setRouteHelper(routeHelperPath());
  try {
    // A temporary network over the same state file is enough to undo what was recorded there; the
    // count comes from its release.
    return TunNetwork(TunLayout{}, TunStateFile(path)).release();
  } catch (const std::exception& e) {
    error = std::string("tun recovery: ") + e.what();
    return -1;
  }
}

void DesktopTun::watch() {
  bool wasIntact = true;
  std::unique_lock health(healthMutex_);
  while (watching_) {
    health.unlock();
    // A stop waits for this thread while it holds the session lock, and a change in progress
    // moves routes on purpose: either way this round is skipped.
    std::unique_lock session(mutex_, std::try_to_lock);
    std::optional<bool> intact;
    if (session) intact = network_->intact();
    // Given back before healthMutex_ is taken again, so this thread does not hold both locks at
    // once.
    session = {};
    health.lock();
    if (!watching_) break;
    if (!intact) {
      healthChanged_.wait_for(health, kWatchInterval);
      continue;
    }
    // Only the change from intact to broken counts: intact, broken, broken, intact, broken moves
    // the generation by 2, not 3.
    if (wasIntact && !*intact) {
      ++generation_;
      healthChanged_.notify_all();
    }
    wasIntact = *intact;
    healthChanged_.wait_for(health, kWatchInterval);
  }
}

uint64_t DesktopTun::healthWait(uint64_t last, uint32_t timeoutMs) {
  std::unique_lock health(healthMutex_);
  // Returns at once when the caller is already behind, as with `last` 3 and a generation of 5.
  // After a timeout the result equals `last`, which is how the caller tells the two apart.
  healthChanged_.wait_for(health, std::chrono::milliseconds(timeoutMs), [&] { return generation_ != last; });
  return generation_;
}

int64_t DesktopTun::startAsync(const std::string& bypassJson) {
  auto task = std::make_shared<Task>();
  int64_t id;
  {
    std::lock_guard lock(tasksMutex_);
    id = nextTask_++;
    tasks_[id] = task;
  }
  // The list is captured by value because the caller's string may be gone before the detached
  // thread reads it.
  std::thread([this, task, bypassJson] {
    std::string error;
    int rc = start(bypassJson, error);
    std::lock_guard lock(task->mutex);
    task->error = error;
    task->status = rc == 0 ? 1 : -1;
  }).detach();
  return id;
}

int32_t DesktopTun::startStatus(int64_t id, std::string& error) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(tasksMutex_);
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return -2;
    task = found->second;
  }
  std::lock_guard lock(task->mutex);
  if (task->status < 0) error = task->error;
  return task->status;
}

void DesktopTun::forgetStart(int64_t id) {
  std::lock_guard lock(tasksMutex_);
  // Only the record goes. A start still in progress runs on, and a session it brings up stays up
  // until stop().
  tasks_.erase(id);
}

}  // namespace zuv
