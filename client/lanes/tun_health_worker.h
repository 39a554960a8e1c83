#pragma once
// The TUN health worker: a thread of its own that blocks inside the core's "dravi_tun_health_wait"
// and tells the UI thread at once when the core's TUN health sequence moves, so the connection
// manager checks the session without waiting for its next poll.
//
// The two sides talk through ports. A UI-thread receiver (TunHealthReceiver) hands out senders
// that any thread may use; what they send is delivered on the UI thread's event loop, and nothing
// is delivered once the receiver has closed. The worker's own control port (TunHealthControl) is
// the way back: the main side sends "stop" to it.
//
// Messages of the worker, in order: its control port (first), "fault" on every sequence change,
// ["error", text] when opening, binding or calling the core fails. Its end reaches the exit port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "client/foundation/async/ui_dispatch.h"

namespace kq {

// The timeout of each blocking wait: how long a stop may take to be seen at most.
inline constexpr uint32_t kTunHealthWaitTimeoutMs = 5000;

// The worker's control port. Thread-safe; only "stop" means something, and nothing is taken once
// the worker has closed it.
class TunHealthControl {
 public:
  void send(const std::string& message);
  bool stopRequested() const;
  void close();
  bool isClosed() const;

 private:
  mutable std::mutex mutex_;
  bool stop_ = false;
  bool closed_ = false;
};

using TunHealthControlPort = std::shared_ptr<TunHealthControl>;
// A control port, a text ("fault"), or a list (["error", text]).
using TunHealthMessage = std::variant<TunHealthControlPort, std::string, std::vector<std::string>>;
// What the exit port receives when the worker has ended.
struct TunHealthExit {};

namespace detail {

template <typename T>
struct PortState {
  std::mutex mutex;
  bool closed = false;
  std::function<void(T)> handler;  // touched on the UI thread only
};

}  // namespace detail

// The sending side of a port; copyable, usable from any thread.
template <typename T>
class TunHealthSender {
 public:
  TunHealthSender() = default;
  // False when the receiver has closed (or there is none): the message went nowhere.
  bool send(T message) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
    }
    detail::postToUiThread([state = state_, message = std::move(message)]() mutable {
      std::function<void(T)> handler;
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) return;  // closed while the message was queued
        handler = state->handler;
      }
      if (handler) handler(std::move(message));
    });
    return true;
  }
  bool isOpen() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->closed;
  }

 private:
  template <typename>
  friend class TunHealthReceiver;
  explicit TunHealthSender(std::shared_ptr<detail::PortState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PortState<T>> state_;
};

// The receiving side of a port; created, used and closed on the UI thread. Closing (or
// destroying) it drops what is still queued.
template <typename T>
class TunHealthReceiver {
 public:
  explicit TunHealthReceiver(std::function<void(T)> handler) : state_(std::make_shared<detail::PortState<T>>()) {
    detail::ensureUiDispatcher();
    state_->handler = std::move(handler);
  }
  ~TunHealthReceiver() { close(); }
  TunHealthReceiver(const TunHealthReceiver&) = delete;
  TunHealthReceiver& operator=(const TunHealthReceiver&) = delete;

  TunHealthSender<T> sender() const { return TunHealthSender<T>(state_); }
  void close() {
    std::function<void(T)> released;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      released = std::move(state_->handler);
      state_->handler = nullptr;
    }
  }

 private:
  std::shared_ptr<detail::PortState<T>> state_;
};

using TunHealthMessageSender = TunHealthSender<TunHealthMessage>;
using TunHealthExitSender = TunHealthSender<TunHealthExit>;

// The worker body, run on the calling thread: opens the core library by its absolute, verified
// path, binds the wait, reads the current sequence, sends its control port and waits until told to
// stop or until the message port has closed. Every failure goes to the message port; it never
// throws.
void tunHealthWorkerMain(const std::filesystem::path& libraryPath, const TunHealthMessageSender& messagePort);

// Starts the worker on a thread of its own, which ends by sending TunHealthExit to the exit port
// (whatever happened). Throws when the thread cannot be started. The thread is detached: the
// process never waits for it, so a worker blocked in the core cannot hold up the exit.
void spawnTunHealthWorker(const std::filesystem::path& libraryPath, TunHealthMessageSender messagePort,
                          TunHealthExitSender exitPort);

}  // namespace kq
