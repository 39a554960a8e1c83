/*
 * Tests method calls from end to end, with client and server channels on one LocalMessenger. Calls
 * and replies are queued, so each test sends first, drains the event loop and only then looks at
 * what its callbacks collected. One test covers the normal answers and a closed channel, the other
 * feeds bytes that do not decode to either side.
 */
#include "runner/embedding/method_channel.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <optional>

#include "runner/embedding/local_messenger.h"

namespace kq {
namespace {

// One call needs a queued delivery and then a queued reply, so several rounds leave room for both.
// A QCoreApplication must exist for the events to be processed.
void drain() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

TEST(MethodChannel, DeliversCallsAndRepliesThroughTheEventLoop) {
  LocalMessenger messenger;
  MethodChannel server(messenger, "test/channel");
  MethodChannel client(messenger, "test/channel");
  std::vector<std::string> seen;
  server.setMethodCallHandler([&seen](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    seen.push_back(call.method);
    if (call.method == "echo") {
      result->success(call.arguments);
    } else if (call.method == "fail") {
      result->error("BAD", std::string("no"));
      result->success(EncodableValue(true));  // ignored: the first answer counts
    }
    // any other method: the dropped result answers "not implemented"
  });

  std::vector<MethodReply> replies;
  auto collect = [&replies](const MethodReply& r) { replies.push_back(r); };
  // The int64 type matters: the same number as an int32 has another variant index and would fail
  // the comparison below.
  client.invokeMethod("echo", EncodableValue(std::int64_t{9}), collect);
  client.invokeMethod("fail", EncodableValue(), collect);
  client.invokeMethod("other", EncodableValue(), collect);
  EXPECT_TRUE(seen.empty()) << "delivery must not happen inside invokeMethod";
  drain();

  // All calls go through the queue of one messenger object, so the replies arrive in the order of
  // the calls and can be checked by index.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].kind, MethodReply::Kind::success);
  EXPECT_EQ(replies[0].value, EncodableValue(std::int64_t{9}));
  EXPECT_EQ(replies[1].kind, MethodReply::Kind::error);
  EXPECT_EQ(replies[1].errorCode, "BAD");
  EXPECT_EQ(replies[2].kind, MethodReply::Kind::notImplemented);

  // A closed channel answers with the empty reply.
  server.setMethodCallHandler({});
  replies.clear();
  client.invokeMethod("echo", EncodableValue(), collect);
  drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, MethodReply::Kind::notImplemented);
}

TEST(MethodChannel, MalformedMessagesGetErrorReplies) {
  LocalMessenger messenger;
  MethodChannel server(messenger, "test/raw");
  bool called = false;
  server.setMethodCallHandler([&called](const MethodCall&, std::unique_ptr<MethodResult>) { called = true; });
  std::optional<EncodableBytes> raw;
  // Byte 7 announces a string and 9 its length, but no text follows, so decoding fails before the
  // handler can be called.
  messenger.send("test/raw", EncodableBytes{7, 9}, [&raw](const EncodableBytes& reply) { raw = reply; });
  drain();
  EXPECT_FALSE(called);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(StandardMethodCodec::decodeReply(*raw).errorCode, "MALFORMED_CALL");

  // The first byte of a reply must be 0 or 1, so a 9 there makes decodeReply throw.
  messenger.setMessageHandler("test/garbled", [](const EncodableBytes&, BinaryReply reply) { reply({9, 9}); });
  std::optional<MethodReply> reply;
  // The temporary channel is gone before the reply arrives. That works because the reply closure
  // captures only the callback.
  MethodChannel(messenger, "test/garbled").invokeMethod("x", EncodableValue(), [&reply](const MethodReply& r) { reply = r; });
  drain();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->errorCode, "MALFORMED_REPLY");
}

}  // namespace
}  // namespace kq
