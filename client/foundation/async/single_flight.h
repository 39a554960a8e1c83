#pragma once
// Single flights, in the two forms the services need.
//
// SingleFlightTask<T> (joining): run(action) starts the action unless one is running; callers
// during a run get the running result (value or error). The slot is cleared when that run ends,
// before its awaiters resume, so an awaiter that calls run() again starts a fresh run.
//
// CoalescingSingleFlight (one more pass): request() during a running pass causes exactly one more
// pass after it, however many requests came; each request completes when a pass that started after
// it has ended. When a pass fails, the loop ends with that failure, after the one more pass that
// requests during it asked for.
//
// Both keep their state in a shared block, so a run may outlive its owner. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

namespace kq {

template <typename T>
class SingleFlightTask {
 public:
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> action) {
    if (slot_->running) return slot_->running->get();
    const std::uint64_t id = ++slot_->lastId;
    slot_->currentId = id;
    SharedTask<T> task(drive(slot_, id, std::move(action)));
    if (slot_->currentId == id) slot_->running.emplace(task);  // unless it already finished
    return task.get();
  }

  bool running() const { return slot_->running.has_value(); }
  // The running run, for those who wait for it without starting one.
  std::optional<SharedTask<T>> current() const { return slot_->running; }
  // Lets the next run() start afresh; the forgotten run goes on for those awaiting it.
  void forget() {
    slot_->running.reset();
    slot_->currentId = 0;
  }

 private:
  struct Slot {
    std::optional<SharedTask<T>> running;
    std::uint64_t currentId = 0;
    std::uint64_t lastId = 0;
    void clear(std::uint64_t id) {
      if (currentId != id) return;
      currentId = 0;
      running.reset();
    }
  };

  static QCoro::Task<T> drive(std::shared_ptr<Slot> slot, std::uint64_t id, std::function<QCoro::Task<T>()> action) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await action();
        slot->clear(id);
      } else {
        T value = co_await action();
        slot->clear(id);
        co_return value;
      }
    } catch (...) {
      slot->clear(id);
      throw;
    }
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

class CoalescingSingleFlight {
 public:
  explicit CoalescingSingleFlight(std::function<QCoro::Task<void>()> pass);

  QCoro::Task<void> request();
  // Asks for a pass without starting one: a running loop runs once more; otherwise the next
  // request() takes it up.
  void markPending();
  bool running() const;

 private:
  struct State;
  static SharedTask<void> start(const std::shared_ptr<State>& state);
  static QCoro::Task<void> loop(std::shared_ptr<State> state, std::uint64_t id);

  std::shared_ptr<State> state_;
};

// The name under which the shell's refresh uses it.
using CoalescingSingleFlightTask = CoalescingSingleFlight;

}  // namespace kq
