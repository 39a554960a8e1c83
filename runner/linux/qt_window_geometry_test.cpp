/*
 * Sends calls through a client channel and a local messenger to a server channel whose handler
 * applies them to a real QWidget, then compares the replies with what Qt itself reports for the
 * widget and the primary screen. The window starts hidden and stays so until late in the second
 * test, because a placement is expected to succeed while it is hidden and to be refused once it is
 * shown.
 */
#include "runner/linux/qt_window_geometry.h"

#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <optional>

#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The real window and screens (offscreen platform) behind the real channel.
class QtWindowGeometryTest : public ::testing::Test {
 protected:
  QtWindowGeometryTest() : backend(&window), server(messenger, kWindowGeometryChannel), client(messenger, kWindowGeometryChannel) {
    window.resize(1280, 720);
    window.move(10, 10);
    server.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      handleWindowGeometryCall(backend, call, *result);
    });
  }

  MethodReply invoke(const std::string& method, const EncodableValue& args = {}) {
    // The reply lands in a local captured by reference, so the wait has to see it before this
    // returns. On a timeout the EXPECT records the failure and a default-constructed reply goes
    // back instead of an empty optional being read.
    std::optional<MethodReply> reply;
    client.invokeMethod(method, args, [&reply](const MethodReply& r) { reply = r; });
    EXPECT_TRUE(test::waitUntil([&reply] { return reply.has_value(); }));
    return reply.value_or(MethodReply{});
  }

  static EncodableValue rect(double x, double y, double w, double h) {
    return EncodableMap{{EncodableValue("x"), EncodableValue(x)},
                        {EncodableValue("y"), EncodableValue(y)},
                        {EncodableValue("width"), EncodableValue(w)},
                        {EncodableValue("height"), EncodableValue(h)}};
  }

  // The order of these members matters: the backend takes the window's address and both channels
  // take the messenger, so each is built after what it uses and destroyed before it.
  QWidget window;
  QtWindowGeometry backend;
  LocalMessenger messenger;
  MethodChannel server;
  MethodChannel client;
};

TEST_F(QtWindowGeometryTest, ReportsThePhysicalWindowAndScreens) {
  const MethodReply bounds = invoke("getPhysicalWindowBounds");
  ASSERT_EQ(bounds.kind, MethodReply::Kind::success);
  const auto& map = *bounds.value.getIf<EncodableMap>();
  // These are the fixture's logical numbers, which equal the physical ones at a device pixel ratio
  // of 1. At ratio 2, with the screen origin at 0, x would read 20 and the width 2560.
  EXPECT_EQ(map.at(EncodableValue("x")), EncodableValue(10.0));
  EXPECT_EQ(map.at(EncodableValue("width")), EncodableValue(1280.0));
  EXPECT_EQ(map.at(EncodableValue("visible")), EncodableValue(false));

  const MethodReply areas = invoke("getPhysicalDisplayWorkAreas");
  ASSERT_EQ(areas.kind, MethodReply::Kind::success);
  const auto& list = *areas.value.getIf<EncodableList>();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(list[0].getIf<EncodableMap>()->at(EncodableValue("width")), EncodableValue(double(work.width())));
  EXPECT_EQ(list[0].getIf<EncodableMap>()->at(EncodableValue("primary")), EncodableValue(true));
}

TEST_F(QtWindowGeometryTest, PlacesTheHiddenWindowInsideTheWorkArea) {
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // Asked for far beyond the right edge: it is fitted to the work area and reads back stable.
  const MethodReply reply = invoke("setPhysicalWindowBounds", rect(work.right() + 5000.0, 20.0, 300.0, 200.0));
  ASSERT_EQ(reply.kind, MethodReply::Kind::success) << reply.errorCode << " " << reply.errorMessage.value_or("");
  EXPECT_EQ(reply.value, EncodableValue(true));
  EXPECT_TRUE(work.contains(window.frameGeometry()));
  // QRect::right() is the last column inside, left + width - 1. With a work area from 0 to 1919
  // the request is for x 6919, and a frame 300 wide ends up at 1620 to 1919.
  EXPECT_EQ(window.frameGeometry().right(), work.right());

  const MethodReply invalid = invoke("setPhysicalWindowBounds", rect(0, 0, 0, 10));
  EXPECT_EQ(invalid.errorCode, "INVALID_PHYSICAL_BOUNDS");

  window.show();
  test::drainEvents();
  // Taken after the events of show() have run, so that a late change from showing is not mistaken
  // for a move.
  const QRect before = window.frameGeometry();
  EXPECT_EQ(invoke("setPhysicalWindowBounds", rect(0, 0, 900, 700)).value, EncodableValue(false));
  EXPECT_EQ(window.frameGeometry(), before);
  EXPECT_EQ(invoke("unknownMethod").kind, MethodReply::Kind::notImplemented);
}

}  // namespace
}  // namespace kq
