#include "client/rule_subscriptions/rule_work_runner.h"

#include "client/foundation/async/worker.h"

namespace kq {
namespace {

class ThreadRunner final : public RuleWorkRunner {
 public:
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    co_await runOnWorker(std::move(work), std::move(threadName));
  }
};

}  // namespace

RuleWorkRunner& threadRuleWorkRunner() {
  static ThreadRunner runner;
  return runner;
}

}  // namespace kq
