/*
 * Tests the geometry calls from method name to decoded reply, using a scripted window in place of
 * a real one. The window obeys moves by default; queued results let a row make a chosen move fail
 * or a chosen read-back differ. The error table pairs each failure with its exact code and
 * message, and the later tests check the rectangles that were really passed to the window.
 */
#include "runner/common/window_geometry_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

namespace kq {
namespace {

// A window that moves where it is told, unless a row scripts something else.
class ScriptedWindow : public WindowGeometryBackend {
 public:
  bool present = true;
  bool visible = false;
  bool minimized = false;
  std::optional<PhysicalRect> rect = PhysicalRect{10, 10, 1290, 730};
  std::vector<MonitorInfo> screens = {MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true, 96}};
  std::deque<bool> moveResults;                          // default true
  // Mutable because windowRect() is const in the interface but has to use up one entry per read.
  mutable std::deque<std::optional<PhysicalRect>> readOverrides;  // what windowRect() answers next
  std::vector<PhysicalRect> moves;

  bool hasWindow() const override { return present; }
  std::optional<PhysicalRect> windowRect() const override {
    // An override hides the stored rectangle for one read without changing it, so later reads show
    // the window where the last successful move put it.
    if (!readOverrides.empty()) {
      auto r = readOverrides.front();
      readOverrides.pop_front();
      return r;
    }
    return present ? rect : std::nullopt;
  }
  bool isVisible() const override { return visible; }
  bool isMinimized() const override { return minimized; }
  std::vector<MonitorInfo> monitors() const override { return screens; }
  bool moveWindow(const PhysicalRect& r) override {
    // Recorded before the result is known, so failed moves are listed too.
    moves.push_back(r);
    bool ok = true;
    if (!moveResults.empty()) ok = moveResults.front(), moveResults.pop_front();
    // A failed move leaves the window where it was.
    if (ok) rect = r;
    return ok;
  }
};

// Sends one call and returns its reply. The callback writes into `reply` by reference, so `result`
// lives in an inner block and is gone before `reply` is returned.
MethodReply call(WindowGeometryBackend& backend, const std::string& method, const EncodableValue& args = {}) {
  MethodReply reply;
  {
    // Decoding the encoded bytes makes the tests compare what a receiver of the message would get.
    MethodResult result([&reply](const EncodableBytes& bytes) { reply = StandardMethodCodec::decodeReply(bytes); });
    handleWindowGeometryCall(backend, MethodCall{method, args}, result);
  }
  return reply;
}

// Takes ready-made values rather than integers so that a row can put a wrong type, a NaN or a
// 64-bit number into a single field.
EncodableValue bounds(EncodableValue x, EncodableValue y, EncodableValue w, EncodableValue h) {
  return EncodableMap{{EncodableValue("x"), std::move(x)},
                      {EncodableValue("y"), std::move(y)},
                      {EncodableValue("width"), std::move(w)},
                      {EncodableValue("height"), std::move(h)}};
}

// Fixes the type to 32 bits, so a row shows which integer type it sends.
EncodableValue i32(std::int32_t v) { return EncodableValue(v); }

TEST(WindowGeometryHandler, ReadsWindowAndWorkAreas) {
  ScriptedWindow w;
  w.minimized = true;
  const MethodReply b = call(w, "getPhysicalWindowBounds");
  ASSERT_EQ(b.kind, MethodReply::Kind::success);
  // Width and height come from the edges of the default rectangle: 1290 - 10 = 1280 and 730 - 10 =
  // 720. All numbers are written as doubles, since that is how the handler sends them.
  const EncodableMap expected{{EncodableValue("x"), EncodableValue(10.0)},      {EncodableValue("y"), EncodableValue(10.0)},
                              {EncodableValue("width"), EncodableValue(1280.0)}, {EncodableValue("height"), EncodableValue(720.0)},
                              {EncodableValue("visible"), EncodableValue(false)}, {EncodableValue("minimized"), EncodableValue(true)}};
  EXPECT_EQ(b.value, EncodableValue(expected));

  // The work area starts 30 pixels below the monitor's top edge. The expected y of 30 and height
  // of 1050 would be 0 and 1080 if the full bounds were sent.
  w.screens.push_back(MonitorInfo{{1920, 0, 3840, 1080}, {1920, 30, 3840, 1080}, false, 144});
  const MethodReply areas = call(w, "getPhysicalDisplayWorkAreas");
  ASSERT_EQ(areas.kind, MethodReply::Kind::success);
  const auto& list = *areas.value.getIf<EncodableList>();
  ASSERT_EQ(list.size(), 2u);
  const auto& second = *list[1].getIf<EncodableMap>();
  EXPECT_EQ(second.at(EncodableValue("y")), EncodableValue(30.0));
  EXPECT_EQ(second.at(EncodableValue("height")), EncodableValue(1050.0));
  EXPECT_EQ(second.at(EncodableValue("primary")), EncodableValue(false));
  EXPECT_EQ(list[0].getIf<EncodableMap>()->at(EncodableValue("primary")), EncodableValue(true));

  EXPECT_EQ(call(w, "somethingElse").kind, MethodReply::Kind::notImplemented);
}

TEST(WindowGeometryHandler, ErrorTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::string method;
    EncodableValue args;
    std::function<void(ScriptedWindow&)> setup;
    std::string code;
    std::string message;
  };
  const std::string invalid = "Physical window bounds are invalid.";
  // For rows that are refused on their arguments alone, whatever the state of the window.
  auto none = [](ScriptedWindow&) {};
  // Fits the default screen unchanged, so a failure in a row that uses it comes from the setup and
  // not from the request.
  const EncodableValue good = bounds(i32(100), i32(100), i32(1000), i32(700));
  // The set rows follow the order of the handler's checks. Several steps share one error code, so
  // the message is what shows where the call stopped.
  const std::vector<Row> table = {
      {"no window: bounds", "getPhysicalWindowBounds", {}, [](ScriptedWindow& w) { w.present = false; },
       "WINDOW_BOUNDS_UNAVAILABLE", "The main window bounds are unavailable."},
      {"unreadable rectangle", "getPhysicalWindowBounds", {}, [](ScriptedWindow& w) { w.rect = std::nullopt; },
       "WINDOW_BOUNDS_UNAVAILABLE", "The main window bounds are unavailable."},
      {"no work areas", "getPhysicalDisplayWorkAreas", {}, [](ScriptedWindow& w) { w.screens.clear(); },
       "DISPLAY_WORK_AREAS_UNAVAILABLE", "No display work areas are available."},
      {"not a map", "setPhysicalWindowBounds", EncodableValue(EncodableList{}), none, "INVALID_PHYSICAL_BOUNDS", invalid},
      {"width 0", "setPhysicalWindowBounds", bounds(i32(0), i32(0), i32(0), i32(10)), none, "INVALID_PHYSICAL_BOUNDS", invalid},
      {"negative height", "setPhysicalWindowBounds", bounds(i32(0), i32(0), i32(10), i32(-1)), none, "INVALID_PHYSICAL_BOUNDS", invalid},
      {"missing height", "setPhysicalWindowBounds",
       EncodableMap{{EncodableValue("x"), i32(0)}, {EncodableValue("y"), i32(0)}, {EncodableValue("width"), i32(10)}}, none,
       "INVALID_PHYSICAL_BOUNDS", invalid},
      {"string value", "setPhysicalWindowBounds", bounds(EncodableValue("1"), i32(0), i32(10), i32(10)), none,
       "INVALID_PHYSICAL_BOUNDS", invalid},
      {"NaN", "setPhysicalWindowBounds", bounds(EncodableValue(nan), i32(0), i32(10), i32(10)), none,
       "INVALID_PHYSICAL_BOUNDS", invalid},
      {"infinite", "setPhysicalWindowBounds", bounds(i32(0), EncodableValue(inf), i32(10), i32(10)), none,
       "INVALID_PHYSICAL_BOUNDS", invalid},
      {"beyond int32", "setPhysicalWindowBounds", bounds(EncodableValue(std::int64_t{1} << 31), i32(0), i32(10), i32(10)),
       none, "INVALID_PHYSICAL_BOUNDS", invalid},
      {"x + width beyond int32", "setPhysicalWindowBounds",
       bounds(i32(2147483000), i32(0), i32(1000), i32(10)), none, "INVALID_PHYSICAL_BOUNDS",
       "Physical window bounds exceed Win32 limits."},
      {"y + height beyond int32", "setPhysicalWindowBounds",
       bounds(i32(0), EncodableValue(2147483000.0), i32(10), i32(1000)), none, "INVALID_PHYSICAL_BOUNDS",
       "Physical window bounds exceed Win32 limits."},
      {"no window: set", "setPhysicalWindowBounds", good, [](ScriptedWindow& w) { w.present = false; },
       "SET_PHYSICAL_BOUNDS_FAILED", "The main window bounds could not be applied."},
      {"no monitor to fit on", "setPhysicalWindowBounds", good, [](ScriptedWindow& w) { w.screens.clear(); },
       "SET_PHYSICAL_BOUNDS_FAILED", "The target display work area is unavailable."},
      {"first move fails", "setPhysicalWindowBounds", good, [](ScriptedWindow& w) { w.moveResults = {false}; },
       "SET_PHYSICAL_BOUNDS_FAILED", "The main window bounds could not be applied."},
      {"read back fails", "setPhysicalWindowBounds", good, [](ScriptedWindow& w) { w.readOverrides = {std::nullopt}; },
       "SET_PHYSICAL_BOUNDS_FAILED", "The applied window bounds could not be read back."},
      {"read back cannot be fitted", "setPhysicalWindowBounds", good,
       [](ScriptedWindow& w) { w.readOverrides = {PhysicalRect{5, 5, 5, 5}}; }, "SET_PHYSICAL_BOUNDS_FAILED",
       "The resulting display work area is unavailable."},
      {"corrective move fails", "setPhysicalWindowBounds", good,
       [](ScriptedWindow& w) {
         // The first read-back reaches past the right edge at 1920, so the handler wants to
         // correct it to 920 to 1920. The queue below lets the first move pass and fails this
         // second one.
         w.readOverrides = {PhysicalRect{1500, 100, 2500, 800}};
         w.moveResults = {true, false};
       },
       "SET_PHYSICAL_BOUNDS_FAILED", "The stabilized window bounds could not be applied."},
      {"final read fails", "setPhysicalWindowBounds", good,
       [](ScriptedWindow& w) { w.readOverrides = {PhysicalRect{1500, 100, 2500, 800}, std::nullopt}; },
       "SET_PHYSICAL_BOUNDS_FAILED", "The stabilized window bounds could not be read back."},
      {"window manager keeps it off-screen", "setPhysicalWindowBounds", good,
       [](ScriptedWindow& w) {
         // The first entry causes a corrective move and the second answers the final read. The
         // window still seems to start at 1500 where the fit wants 920, so the call fails although
         // both moves succeeded.
         w.readOverrides = {PhysicalRect{1500, 100, 2500, 800}, PhysicalRect{1500, 100, 2500, 800}};
       },
       "SET_PHYSICAL_BOUNDS_FAILED", "The resulting window bounds are not safely visible."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A new window per row keeps leftover queue entries and moves from reaching the next row.
    ScriptedWindow w;
    row.setup(w);
    const MethodReply reply = call(w, row.method, row.args);
    EXPECT_EQ(reply.kind, MethodReply::Kind::error);
    EXPECT_EQ(reply.errorCode, row.code);
    EXPECT_EQ(reply.errorMessage, row.message);
    EXPECT_TRUE(reply.errorDetails.isNull());
  }
}

TEST(WindowGeometryHandler, SetFitsAppliesAndRefits) {
  {
    ScriptedWindow w;  // rounding halves away from zero, widened to the minimum, moved inside
    // The position rounds to -11 and 11, and 600 x 400 grows to 800 x 600. The left edge then
    // moves from -11 to 0 while the top stays, which gives 0, 11, 800, 611. The 64-bit height
    // shows that integer types may be mixed in one call.
    const MethodReply r = call(w, "setPhysicalWindowBounds",
                               bounds(EncodableValue(-10.5), EncodableValue(10.5), i32(600), EncodableValue(std::int64_t{400})));
    EXPECT_EQ(r.value, EncodableValue(true));
    ASSERT_EQ(w.moves.size(), 1u);
    EXPECT_EQ(w.moves[0], (PhysicalRect{0, 11, 800, 611}));
  }
  {
    ScriptedWindow w;  // the window system shifted it: one corrective move, then stable
    // Used up by the first read-back. The final read then returns the stored rectangle, which the
    // corrective move has set to the fitted position.
    w.readOverrides = {PhysicalRect{1500, 100, 2500, 800}};
    EXPECT_EQ(call(w, "setPhysicalWindowBounds", bounds(i32(100), i32(100), i32(1000), i32(700))).value, EncodableValue(true));
    ASSERT_EQ(w.moves.size(), 2u);
    // The correction starts from where the window ended up, not from the request: it keeps the
    // size of 1000 x 700 and pulls 1500 back to 920.
    EXPECT_EQ(w.moves[1], (PhysicalRect{920, 100, 1920, 800}));
  }
  {
    ScriptedWindow w;  // visible windows are never moved
    w.visible = true;
    // The reply value is false without an error, and the empty move list shows that the window was
    // not touched.
    EXPECT_EQ(call(w, "setPhysicalWindowBounds", bounds(i32(100), i32(100), i32(1000), i32(700))).value, EncodableValue(false));
    EXPECT_TRUE(w.moves.empty());
  }
}

TEST(WindowGeometryHandler, ReadInt32Argument) {
  // Halves round away from zero, and the limits apply before rounding. So 2147483646.6 becomes the
  // largest value, while 2147483647.4 is already out of range. The smallest value is written as a
  // subtraction because 2147483648 does not fit into a 32-bit int.
  const std::vector<std::pair<EncodableValue, std::optional<std::int32_t>>> table = {
      {i32(-7), -7},
      {EncodableValue(std::int64_t{2147483647}), 2147483647},
      {EncodableValue(std::int64_t{-2147483648LL}), -2147483647 - 1},
      {EncodableValue(10.5), 11},
      {EncodableValue(-10.5), -11},
      {EncodableValue(2147483646.6), 2147483647},
      {EncodableValue(2147483647.4), std::nullopt},
      {EncodableValue(-2147483648.4), std::nullopt},
      {EncodableValue(true), std::nullopt},
      {EncodableValue(), std::nullopt},
  };
  for (const auto& [value, expected] : table) {
    EXPECT_EQ(readInt32Argument(EncodableMap{{EncodableValue("v"), value}}, "v"), expected);
  }
  // Keys are matched with their type: an entry under the integer 1 is not found by the string "1".
  EXPECT_EQ(readInt32Argument(EncodableMap{{EncodableValue(std::int32_t{1}), i32(1)}}, "1"), std::nullopt);
}

}  // namespace
}  // namespace kq
