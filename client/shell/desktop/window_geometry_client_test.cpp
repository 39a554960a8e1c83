/*
 * Connects the client to a runner-side channel over a local messenger, so requests and replies
 * pass through the channel code without a real window. The fixture's handler records each call and
 * answers from `reply_` or `errorCode_`, which tests set before calling. The tests check how
 * replies of the wrong shape are read, what is sent when placing the window, and how failures
 * reach the caller.
 */
#include "client/shell/desktop/window_geometry_client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "client/foundation/errors/platform_exceptions.h"
#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using desktop::PhysicalRect;

EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap m;
  for (const auto& [key, value] : entries) m[EncodableValue(key)] = value;
  return EncodableValue(std::move(m));
}

// The runner's end of the channel: answers each call with what the test set and records it.
class GeometryClientTest : public ::testing::Test {
 protected:
  // Both channel ends take the same messenger, which is declared before them and so is built first
  // and destroyed last.
  GeometryClientTest() : runner_(messenger_, kWindowGeometryChannel), client_(messenger_) {
    runner_.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      calls_.push_back(call);
      // A set error code overrides `reply_`. Both are read on each call, so one test can go
      // through several answers.
      if (errorCode_) {
        result->error(*errorCode_, std::string("refused"));
      } else {
        result->success(reply_);
      }
    });
  }

  LocalMessenger messenger_;
  MethodChannel runner_;
  WindowGeometryClient client_;
  std::vector<MethodCall> calls_;
  EncodableValue reply_;
  std::optional<std::string> errorCode_;
};

TEST_F(GeometryClientTest, WorkAreasKeepOnlyEntriesWithAValidRectangle) {
  // Two of the six entries survive. The second mixes int32, int64 and double, and its "yes" must
  // not make it primary; the rest fail on a zero width, a NaN, a text coordinate and not being a
  // map.
  reply_ = EncodableValue(EncodableList{
      map({{"x", 0.0}, {"y", 0.0}, {"width", 1920.0}, {"height", 1040.0}, {"primary", true}}),
      map({{"x", std::int32_t{1920}}, {"y", std::int64_t{0}}, {"width", 1280.0}, {"height", 680.0}, {"primary", "yes"}}),
      map({{"x", 0.0}, {"y", 0.0}, {"width", 0.0}, {"height", 10.0}}),
      map({{"x", std::nan("")}, {"y", 0.0}, {"width", 10.0}, {"height", 10.0}}),
      map({{"x", "0"}, {"y", 0.0}, {"width", 10.0}, {"height", 10.0}}),
      EncodableValue("not a map"),
  });
  const auto areas = test::waitFor(client_.getPhysicalDisplayWorkAreas());
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].rect, (PhysicalRect{0, 0, 1920, 1040}));
  EXPECT_TRUE(areas[0].primary);
  EXPECT_EQ(areas[1].rect, (PhysicalRect{1920, 0, 3200, 680}));
  EXPECT_FALSE(areas[1].primary) << "only exactly true counts";
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].method, "getPhysicalDisplayWorkAreas");

  // A map where a list is expected: the result is empty and no error is raised.
  reply_ = map({{"x", 0.0}});
  EXPECT_TRUE(test::waitFor(client_.getPhysicalDisplayWorkAreas()).empty()) << "a reply that is not a list";
}

TEST_F(GeometryClientTest, BoundsReadingNeedsAValidRectangle) {
  // The edges come from sums, -8 + 1000 = 992 and 2 + 720 = 722, and the integer 1 for "minimized"
  // is not taken as true.
  reply_ = map({{"x", -8.0}, {"y", 2.0}, {"width", 1000.0}, {"height", 720.0}, {"visible", true}, {"minimized", 1}});
  const auto reading = test::waitFor(client_.getPhysicalWindowBounds());
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->rect, (PhysicalRect{-8, 2, 992, 722}));
  EXPECT_TRUE(reading->visible);
  EXPECT_FALSE(reading->minimized);

  // An empty value, a plain boolean, and a map whose negative width puts the right edge left of
  // the left one.
  for (const EncodableValue& bad : {EncodableValue(), EncodableValue(true),
                                    map({{"x", 0.0}, {"y", 0.0}, {"width", -5.0}, {"height", 720.0}})}) {
    reply_ = bad;
    EXPECT_EQ(test::waitFor(client_.getPhysicalWindowBounds()), std::nullopt);
  }
}

TEST_F(GeometryClientTest, SetSendsFloatBoundsAndIsFalseOnlyForExactlyFalse) {
  // The integer 0 is listed to show that only a boolean false counts as a refusal.
  const std::vector<std::pair<EncodableValue, bool>> replies = {
      {EncodableValue(), true}, {EncodableValue(true), true}, {EncodableValue(false), false}, {EncodableValue(0), true}};
  for (const auto& [reply, expected] : replies) {
    reply_ = reply;
    EXPECT_EQ(test::waitFor(client_.setPhysicalWindowBounds({10, 20, 1010, 740})), expected);
  }
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0].method, "setPhysicalWindowBounds");
  // Width and height are differences of the edges: 1010 - 10 and 740 - 20.
  EXPECT_EQ(calls_[0].arguments, map({{"x", 10.0}, {"y", 20.0}, {"width", 1000.0}, {"height", 720.0}}));
}

TEST_F(GeometryClientTest, InvalidRectangleIsRefusedWithoutACall) {
  // Zero width and an infinite edge are the two kinds of invalid rectangle tried; the empty call
  // list shows that neither reached the channel.
  EXPECT_THROW(test::waitFor(client_.setPhysicalWindowBounds({0, 0, 0, 100})), ArgumentError);
  EXPECT_THROW(test::waitFor(client_.setPhysicalWindowBounds({0, 0, INFINITY, 100})), ArgumentError);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GeometryClientTest, RunnerErrorsAndAMissingHandlerFail) {
  errorCode_ = "SET_PHYSICAL_BOUNDS_FAILED";
  try {
    // The rectangle is valid, so the exception can only come from the runner's reply, whose code
    // and message must arrive unchanged.
    test::waitFor(client_.setPhysicalWindowBounds({0, 0, 100, 100}));
    // Without this, a call that wrongly succeeded would skip the checks in the handler below and
    // pass.
    FAIL() << "no error";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "SET_PHYSICAL_BOUNDS_FAILED");
    EXPECT_EQ(e.message(), "refused");
  }
  // An empty handler leaves the method unanswered. `errorCode_` is still set but no longer read,
  // so the exception type changes.
  runner_.setMethodCallHandler({});
  EXPECT_THROW(test::waitFor(client_.getPhysicalWindowBounds()), MissingPluginException);
}

}  // namespace
}  // namespace kq
