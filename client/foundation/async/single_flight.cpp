/*
 * Repeats the pass for as long as requests arrive during it, with one loop serving all callers. A
 * request raises a flag, then joins the running loop or starts one; the loop lowers the flag
 * before each pass. Loop and owner share the state block, and a run id tells whose slot it is.
 */
#include "client/foundation/async/single_flight.h"

namespace kq {

struct CoalescingSingleFlight::State {
  std::function<QCoro::Task<void>()> pass;
  bool requested = false;
  std::optional<SharedTask<void>> running;
  std::uint64_t currentId = 0;
  std::uint64_t lastId = 0;

  void finish(std::uint64_t id) {
    // A loop may clear only its own run, not one started since.
    if (currentId != id) return;
    currentId = 0;
    running.reset();
  }
};

CoalescingSingleFlight::CoalescingSingleFlight(std::function<QCoro::Task<void>()> pass)
    : state_(std::make_shared<State>()) {
  state_->pass = std::move(pass);
}

QCoro::Task<void> CoalescingSingleFlight::request() {
  state_->requested = true;
  if (state_->running) return state_->running->get();
  return start(state_).get();
}

void CoalescingSingleFlight::markPending() { state_->requested = true; }

bool CoalescingSingleFlight::running() const { return state_->running.has_value(); }

SharedTask<void> CoalescingSingleFlight::start(const std::shared_ptr<State>& state) {
  const std::uint64_t id = ++state->lastId;
  state->currentId = id;
  SharedTask<void> task(loop(state, id));
  // A pass that never suspends ends the loop inside the line above; storing its task then would
  // leave running() true with nothing left to clear it.
  if (state->currentId == id) state->running.emplace(task);  // unless it already finished
  return task;
}

QCoro::Task<void> CoalescingSingleFlight::loop(std::shared_ptr<State> state, std::uint64_t id) {
  std::exception_ptr failure;
  while (state->requested && !failure) {
    // Lowered before the pass, so a request made during it raises the flag again.
    state->requested = false;
    try {
      co_await state->pass();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Frees the slot first, so that start() below can fill it with the follow-up run.
  state->finish(id);
  if (!failure) co_return;
  // Requests that came during the failed pass still get their pass; its own outcome belongs to
  // those who join it.
  if (state->requested) {
    auto again = start(state);
    try {
      co_await again;
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace kq
