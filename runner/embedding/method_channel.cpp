/*
 * Puts method calls on top of a messenger that knows only bytes. An outgoing call is encoded and
 * sent with a closure that decodes the answer; an incoming one is decoded and handed over with a
 * MethodResult that owns the reply. Decoding failures become error answers on either side.
 */
#include "runner/embedding/method_channel.h"

#include <exception>

namespace kq {

MethodResult::MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}

MethodResult::~MethodResult() {
  if (!answered_) notImplemented();
}

void MethodResult::answer(const EncodableBytes& bytes) {
  if (answered_) return;
  // Set before the reply runs, so a reply that throws or answers again cannot cause a second send.
  answered_ = true;
  if (reply_) reply_(bytes);
}

void MethodResult::success(const EncodableValue& value) {
  // Checking here too spares the encoding of an answer that would be dropped.
  if (!answered_) answer(StandardMethodCodec::encodeSuccess(value));
}

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) {
  if (!answered_) answer(StandardMethodCodec::encodeError(code, message, details));
}

void MethodResult::notImplemented() { answer({}); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(CallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  // The closure holds the handler and not this channel, so the handler stays registered after the
  // MethodChannel is destroyed, until it is replaced or cleared.
  messenger_.setMessageHandler(name_, [handler = std::move(handler)](const EncodableBytes& message, BinaryReply reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const std::exception& e) {
      MethodResult(std::move(reply)).error("MALFORMED_CALL", std::string(e.what()));
      return;
    }
    // Called outside the try block, so what the handler throws reaches the messenger and is not
    // reported as a malformed call.
    handler(call, std::make_unique<MethodResult>(std::move(reply)));
  });
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments, ReplyHandler onReply) {
  BinaryReply reply;
  if (onReply) {
    reply = [onReply = std::move(onReply)](const EncodableBytes& bytes) {
      MethodReply decoded;
      try {
        decoded = StandardMethodCodec::decodeReply(bytes);
      } catch (const std::exception& e) {
        decoded = MethodReply{};
        decoded.kind = MethodReply::Kind::error;
        decoded.errorCode = "MALFORMED_REPLY";
        decoded.errorMessage = std::string(e.what());
      }
      onReply(decoded);
    };
  }
  messenger_.send(name_, StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments}), std::move(reply));
}

}  // namespace kq
