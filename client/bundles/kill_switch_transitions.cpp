/*
 * Passes kill-switch transitions from the publisher to the subscribers through one shared
 * observable.
 */
#include "client/bundles/kill_switch_transitions.h"

namespace kq {

KillSwitchTransitions& KillSwitchTransitions::instance() {
  // Never deleted, so it stays valid while other statics are destroyed.
  static auto* transitions = new KillSwitchTransitions;
  return *transitions;
}

Subscription KillSwitchTransitions::subscribe(std::function<void(const KillSwitchTransition&)> listener) {
  return events_.subscribe(std::move(listener));
}

void KillSwitchTransitions::publish(const KillSwitchTransition& transition) {
  if (events_.value() == transition) {
    events_.publish();
  } else {
    events_.set(transition);
  }
}

}  // namespace kq
