#include "client/foundation/async/observable.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kq {
namespace {

TEST(ObservableValueTest, NotifiesChangesOnlyAndEndsWithTheSubscription) {
  ObservableValue<bool> flag(false);
  std::vector<bool> heard;
  Subscription sub = flag.subscribe([&](const bool& v) { heard.push_back(v); });
  flag.set(true);
  flag.set(true);  // unchanged: nobody hears of it
  flag.set(false);
  flag.publish();  // an event carrying the current value
  flag.emit(false);  // an event, though the value is the one held
  flag.emit(true);
  EXPECT_EQ(heard, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_TRUE(flag.value());
  sub.reset();
  flag.set(false);
  EXPECT_EQ(heard.size(), 5u);
  EXPECT_EQ(flag.listenerCount(), 0u);
}

TEST(ObservableValueTest, ListenersMayUnsubscribeDuringANotification) {
  ObservableValue<std::optional<int>> ports;
  Subscription first, second;
  int secondCalls = 0;
  first = ports.subscribe([&](const std::optional<int>&) { second.reset(); });
  second = ports.subscribe([&](const std::optional<int>&) { ++secondCalls; });
  ports.set(21080);
  EXPECT_EQ(secondCalls, 0);

  // A subscription may outlive its value.
  Subscription late;
  {
    ObservableValue<int> gone;
    late = gone.subscribe([](const int&) {});
  }
  late.reset();
}

}  // namespace
}  // namespace kq
