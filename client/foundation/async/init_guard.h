#pragma once
// A single-flight initialiser. get() returns the kept result at once, joins a running init, or
// starts one. A result is kept only when the keep test accepts it (no test: every value is kept);
// a failure or a rejected result clears the slot, so the next get() runs init again. Clearing
// only touches the run that set it, so a reset() during a run is not undone when the run ends.
// UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

namespace kq {

template <typename T>
class InitGuard {
 public:
  InitGuard(std::function<QCoro::Task<T>()> init, std::function<bool(const T&)> keep = {})
      : state_(std::make_shared<State>()) {
    state_->init = std::move(init);
    state_->keep = std::move(keep);
  }

  QCoro::Task<T> get() {
    if (state_->stored) return state_->stored->get();
    const std::uint64_t id = ++state_->lastId;
    state_->currentId = id;
    SharedTask<T> task(run(state_, id));
    if (state_->currentId == id) state_->stored.emplace(task);  // unless it already finished and was cleared
    return task.get();
  }

  void reset() {
    state_->stored.reset();
    state_->currentId = 0;
  }

 private:
  struct State {
    std::function<QCoro::Task<T>()> init;
    std::function<bool(const T&)> keep;
    std::optional<SharedTask<T>> stored;
    std::uint64_t currentId = 0;
    std::uint64_t lastId = 0;
    void clear(std::uint64_t id) {
      if (currentId != id) return;
      currentId = 0;
      stored.reset();
    }
  };

  static QCoro::Task<T> run(std::shared_ptr<State> state, std::uint64_t id) {
    try {
      T value = co_await state->init();
      if (state->keep && !state->keep(value)) state->clear(id);
      co_return value;
    } catch (...) {
      state->clear(id);
      throw;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kq
