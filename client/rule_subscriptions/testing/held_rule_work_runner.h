#pragma once
// A rule work runner for tests: every run goes to a worker thread, where the runs it holds wait until
// released (a worker slower than anything else in flight). Keeps the names of the runs in the order
// they were handed in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq::test {

class HeldRuleWorkRunner final : public RuleWorkRunner {
 public:
  // Holds only the runs of that thread name; every run when it is empty.
  explicit HeldRuleWorkRunner(std::string heldName = {}) : heldName_(std::move(heldName)) {}

  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    names.push_back(threadName);
    const bool holdable = heldName_.empty() || threadName == heldName_;
    auto held = [this, holdable, work = std::move(work)] {
      if (holdable) {
        started_.store(true);
        while (held_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      work();
    };
    co_await threadRuleWorkRunner().run(std::move(threadName), std::move(held));
  }
  void hold(bool on) { held_.store(on); }
  // A held run has reached its worker.
  bool started() const { return started_.load(); }
  bool ran(const std::string& name) const { return std::find(names.begin(), names.end(), name) != names.end(); }

  std::vector<std::string> names;

 private:
  const std::string heldName_;
  std::atomic<bool> held_{false};
  std::atomic<bool> started_{false};
};

}  // namespace kq::test
