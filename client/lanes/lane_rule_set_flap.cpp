/*
 * Timer and counter logic behind two limits on a panel that changes its mind, both driven by the
 * injected clock.
 */
#include "client/lanes/lane_rule_set_flap.h"

#include <chrono>
#include <utility>

#include "client/foundation/text/iso_time.h"

namespace kq {

using namespace std::chrono_literals;

void LaneRuleSetFlapHold::hold(const LaneRuleSetDescriptor& descriptor) {
  held_ = descriptor;
  if (timer_.active()) return;
  timer_ = clock_.singleShot(60s, [this] {
    // Emptied before readmit_ runs, so the callback already finds nothing parked.
    auto descriptor = std::exchange(held_, std::nullopt);
    if (descriptor) readmit_(*descriptor);
  });
}

void LaneRuleSetFlapHold::cancel() {
  held_.reset();
  timer_.cancel();
}

bool LaneGenConflictCap::admit() {
  const std::string day = formatIsoUtc(clock_.now()).substr(0, 10);  // year, month and day
  if (day != day_) {
    day_ = day;
    count_ = 0;
  }
  // The fourth call of a day raises the count to 4 and gets false.
  return ++count_ <= 3;
}

}  // namespace kq
