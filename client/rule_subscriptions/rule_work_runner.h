#pragma once
// Where large rule work runs: a named short-lived worker thread in production. Tests pass a runner
// of their own to see which work left the UI thread.
#include <functional>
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

// Every run on a thread of its own through the toolkit's worker.
RuleWorkRunner& threadRuleWorkRunner();

}  // namespace kq
