/*
 * Checks how each egress switch status maps to the outcome's flags and notice, and which outcomes
 * ask for a full reconnect.
 */
#include "client/connection/node_switch_outcome.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(NodeSwitchOutcomeTest, EgressSwitchResultsMapToOutcomes) {
  // At most one of the three flags is true in each row: the new node carries the traffic, the old
  // session does, or neither does and a full reconnect is needed.
  struct Case {
    EgressSwitchStatus status;
    bool connected;
    bool retained;
    bool fullReconnect;
  };
  for (const Case& c : {Case{EgressSwitchStatus::committed, true, false, false},
                        Case{EgressSwitchStatus::committedButNotPersisted, true, false, false},
                        Case{EgressSwitchStatus::failed, false, true, false},
                        Case{EgressSwitchStatus::superseded, false, true, false},
                        Case{EgressSwitchStatus::dataPlaneUnavailable, false, false, true}}) {
    SCOPED_TRACE(enumName(c.status));
    // The operation id and generation are made recognisable because the notice for an unsaved
    // selection must quote both.
    const NativeEgressSwitchResult result{c.status, "op-9", 42};
    const NodeSwitchOutcome outcome = NodeSwitchOutcome::fromEgressSwitch(result);
    EXPECT_EQ(outcome.targetConnected, c.connected);
    EXPECT_EQ(outcome.previousRetained, c.retained);
    // The core's result must come through unchanged whatever the status.
    EXPECT_EQ(outcome.switchOutcome, result);
    EXPECT_EQ(NodeSwitchOutcome::requiresFullReconnect(outcome), c.fullReconnect);
    if (c.status == EgressSwitchStatus::committedButNotPersisted) {
      EXPECT_EQ(outcome.notice,
                "The new egress is active, but saving the selection is pending durable reconciliation (operation=op-9, "
                "generation=42).");
    } else {
      // The other statuses leave the notice unset, not merely empty.
      EXPECT_FALSE(outcome.notice);
    }
  }
}

TEST(NodeSwitchOutcomeTest, AnIndeterminateSwitchNeedsAFullReconnect) {
  // There is no switch result here, so the answer rests on the flag alone.
  NodeSwitchOutcome outcome;
  EXPECT_FALSE(NodeSwitchOutcome::requiresFullReconnect(outcome));
  outcome.switchIndeterminate = true;
  EXPECT_TRUE(NodeSwitchOutcome::requiresFullReconnect(outcome));
}

}  // namespace
}  // namespace kq
