#pragma once
// A named channel of method calls over a BinaryMessenger with the standard method codec.
#include <memory>
#include <optional>
#include <string>

#include "runner/embedding/binary_messenger.h"
#include "runner/embedding/standard_codec.h"

namespace kq {

// The answer to one call. Only the first answer counts; a result dropped without an answer sends
// "not implemented", so a caller never waits for ever.
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void success(const EncodableValue& value = EncodableValue());
  void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = EncodableValue());
  void notImplemented();
  bool answered() const { return answered_; }

 private:
  void answer(const EncodableBytes& bytes);

  BinaryReply reply_;
  bool answered_ = false;
};

class MethodChannel {
 public:
  using CallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
  using ReplyHandler = std::function<void(const MethodReply& reply)>;

  MethodChannel(BinaryMessenger& messenger, std::string name);

  const std::string& name() const { return name_; }
  // An empty handler closes the channel on this side.
  void setMethodCallHandler(CallHandler handler);
  // A reply that does not decode reaches `onReply` as the error "MALFORMED_REPLY".
  void invokeMethod(const std::string& method, const EncodableValue& arguments = EncodableValue(),
                    ReplyHandler onReply = {});

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace kq
