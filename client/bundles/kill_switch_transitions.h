#pragma once
// The policy-bundle runtime's remote kill-switch transitions: one event each time the operator's
// switch engages or clears, carrying the switch's record, and the runtime's flag that this core
// cannot apply a signed release of it. The service-pause notice follows them. The bundles service
// publishes here; until it is wired in, nothing is published and the notice never shows.
#include <functional>
#include <optional>
#include <string>

#include "client/foundation/async/observable.h"

namespace kq {

struct RemoteKillSwitchState {
  std::optional<std::string> switchId, reasonCode, userMessage, scope, scopeValue;
  bool operator==(const RemoteKillSwitchState&) const = default;
};

struct KillSwitchTransition {
  bool engaged = false;
  RemoteKillSwitchState state;
  bool operator==(const KillSwitchTransition&) const = default;
};

class KillSwitchTransitions {
 public:
  static KillSwitchTransitions& instance();

  // Listeners hear every event, a repeat of the last one included.
  [[nodiscard]] Subscription subscribe(std::function<void(const KillSwitchTransition&)> listener);
  void publish(const KillSwitchTransition& transition);

  // A signed release arrived that only a newer core can apply.
  bool needsCoreUpdate() const { return needsCoreUpdate_; }
  void setNeedsCoreUpdate(bool value) { needsCoreUpdate_ = value; }

 private:
  ObservableValue<KillSwitchTransition> events_;
  bool needsCoreUpdate_ = false;
};

}  // namespace kq
