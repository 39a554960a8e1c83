#pragma once
// Hand-offs to the UI thread's event loop: from a worker thread, or from inside a Qt signal or a
// resumption chain that must unwind before the next step runs.
#include <coroutine>
#include <functional>

namespace kq::detail {

// Queues fn to the UI thread's event loop. Callable from any thread; fn is dropped when the
// application object no longer exists.
void postToUiThread(std::function<void()> fn);
// Makes sure the UI-thread dispatcher exists; called on the UI thread before anything is posted.
void ensureUiDispatcher();

// Suspends and resumes from the UI thread's event loop: breaks chains of inline resumptions that
// would otherwise grow the stack with every link.
struct ResumeFromEventLoop {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    ensureUiDispatcher();
    postToUiThread([waiter] { waiter.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace kq::detail
