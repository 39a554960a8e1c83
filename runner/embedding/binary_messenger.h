#pragma once
// Carries encoded messages between the runner and the application, by channel name. A message to
// a channel without a handler gets the empty reply.
#include <functional>
#include <string>

#include "runner/embedding/encodable_value.h"

namespace kq {

using BinaryReply = std::function<void(const EncodableBytes& reply)>;
using BinaryMessageHandler = std::function<void(const EncodableBytes& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // `reply` may be empty when the sender wants no answer.
  virtual void send(const std::string& channel, EncodableBytes message, BinaryReply reply = {}) = 0;
  // An empty handler removes the channel's handler.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace kq
