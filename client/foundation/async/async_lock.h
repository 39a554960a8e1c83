#pragma once
// A FIFO lock for coroutines. lock() completes with a Guard once every earlier caller has released
// it; releasing hands the lock straight to the next waiter (no barging) and resumes it from the
// event loop, not inside the releasing code. Not re-entrant: a holder that locks again waits for
// itself forever. UI thread only.
//
//   auto guard = co_await lock.lock();
//   ...                                   // one holder at a time
#include <coroutine>
#include <deque>
#include <memory>

#include <qcoro/qcorotask.h>

namespace kq {

class AsyncLock {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Releases early; the destructor then does nothing.
    void unlock();
    bool ownsLock() const { return state_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncLock();
  QCoro::Task<Guard> lock();
  bool locked() const;

 private:
  struct Awaiter;
  std::shared_ptr<State> state_;
};

}  // namespace kq
