#pragma once
// Where large rule work runs: a named short-lived worker thread in production. Tests pass a runner
// of their own to see which work left the UI thread.
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class RuleWorkRunner {
 public:
  virtual ~RuleWorkRunner() = default;
  // Runs `work` (self-contained: it shares nothing with the caller) and completes when it ends;
  // what it throws reaches the awaiter.
  virtual QCoro::Task<void> run(std::string threadName, std::function<void()> work) = 0;
};

// Each run on a worker thread, an idle one or a new one: a run never waits for another.
RuleWorkRunner& threadRuleWorkRunner();

// Frees `value` on a worker: dropping a large import's entries, plan or parse result on the UI
// thread holds it about as long as making them did. The caller hands over its last reference.
template <typename T>
QCoro::Task<void> releaseOnWorker(RuleWorkRunner& runner, T value) {
  auto release = [held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); };
  co_await runner.run("rule-release", std::move(release));
}

}  // namespace kq
