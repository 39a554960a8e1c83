#pragma once
// One shared in-flight future per guard. run() answers the future the guard holds; otherwise it
// starts the operation and holds its future. When the operation ends with a value the keep test
// accepts (no test: none is kept), later callers get that completed future; any other value or a
// failure empties the guard. Only the run that set the guard empties it, so a clear() during a run
// is not undone when that run ends. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

namespace kq {

template <typename T>
class InFlightFuture {
 public:
  using Start = std::function<QCoro::Task<T>()>;
  using Keep = std::function<bool(const T&)>;

  static SharedTask<T> run(InFlightFuture& guard, Start start, Keep keep = {}) {
    const auto& state = guard.state_;
    if (state->held) return *state->held;
    const std::uint64_t id = ++state->lastId;
    state->currentId = id;
    SharedTask<T> task(drive(state, id, std::move(start), std::move(keep)));
    if (state->currentId == id) state->held.emplace(task);  // unless it already ended and let go
    return task;
  }

  bool holds() const { return state_->held.has_value(); }
  // Lets the next run() start afresh; the running operation goes on for those awaiting it.
  void clear() {
    state_->held.reset();
    state_->currentId = 0;
  }

 private:
  struct State {
    std::optional<SharedTask<T>> held;
    std::uint64_t currentId = 0;
    std::uint64_t lastId = 0;
    void release(std::uint64_t id) {
      if (currentId != id) return;
      currentId = 0;
      held.reset();
    }
  };

  static QCoro::Task<T> drive(std::shared_ptr<State> state, std::uint64_t id, Start start, Keep keep) {
    try {
      T value = co_await start();
      if (!keep || !keep(value)) state->release(id);
      co_return value;
    } catch (...) {
      state->release(id);
      throw;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kq
