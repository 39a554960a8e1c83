#pragma once
// What the root shell hands its home screen: the records built from the shell's state at every
// build, the actions bound to the shell's operations, and the two notifiers the screen watches
// (the status tick's traffic sample and the node picker's revision). No widgets. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/connection/home_inputs.h"
#include "client/foundation/async/observable.h"
#include "client/shell/root_shell/root_shell.h"

namespace kq {

// The account figures the home screen shows from the shell's subscription: the local expiry date
// ("" when it never expires), the allowance and the used traffic in GiB, and whether the plan is
// still running at `now` (Unix seconds).
HomeAccountSummary homeAccountSummary(const std::optional<ShellSubscription>& subscription, std::int64_t now);

class HomeBinding {
 public:
  explicit HomeBinding(RootShell& shell);
  ~HomeBinding();
  HomeBinding(const HomeBinding&) = delete;
  HomeBinding& operator=(const HomeBinding&) = delete;

  HomeConnectionStatus status() const;
  HomeNodeState nodes() const;
  HomeAccountSummary account() const;
  HomeActions actions();
  std::function<void()> openHistory();
  // Empty while the rule subscriptions have marked the airport in force as one without them.
  std::function<void()> manageRoutingRules();

  ObservableValue<HomeTrafficSample>& trafficSamples() { return samples_; }
  ObservableValue<int>& pickerRevision() { return revision_; }

 private:
  RootShell& shell_;
  ObservableValue<HomeTrafficSample> samples_;
  ObservableValue<int> revision_{0};
  Subscription ticks_, revisions_;
};

}  // namespace kq
