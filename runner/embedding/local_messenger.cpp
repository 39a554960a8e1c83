#include "runner/embedding/local_messenger.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

namespace kq {

void LocalMessenger::send(const std::string& channel, EncodableBytes message, BinaryReply reply) {
  QMetaObject::invokeMethod(
      this, [this, channel, message = std::move(message), reply = std::move(reply)]() mutable {
        deliver(channel, message, std::move(reply));
      },
      Qt::QueuedConnection);
}

void LocalMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void LocalMessenger::deliver(const std::string& channel, const EncodableBytes& message, BinaryReply reply) {
  // The reply goes back through the event loop as well, and is dropped if the messenger is gone.
  BinaryReply queuedReply;
  if (reply) {
    queuedReply = [self = QPointer<LocalMessenger>(this), reply = std::move(reply)](const EncodableBytes& bytes) {
      if (!self) return;
      QMetaObject::invokeMethod(
          self.data(), [reply, bytes]() { reply(bytes); }, Qt::QueuedConnection);
    };
  }
  const auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    if (queuedReply) queuedReply({});
    return;
  }
  // Copy: the handler may replace itself while it runs.
  BinaryMessageHandler handler = it->second;
  if (!errorHook_ || !*errorHook_) {
    handler(message, std::move(queuedReply));
    return;
  }
  try {
    handler(message, std::move(queuedReply));
  } catch (...) {
    (*errorHook_)(std::current_exception(), "channel");
  }
}

}  // namespace kq
