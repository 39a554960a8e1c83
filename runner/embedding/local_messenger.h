#pragma once
// The in-process messenger shared by the runner and the application library. Messages and
// replies are delivered from the event loop, never inside the sender's call, so a handler cannot
// re-enter its caller. UI thread only.
#include <QtCore/QObject>
#include <map>

#include "runner/embedding/app_entry.h"
#include "runner/embedding/binary_messenger.h"

namespace kq {

class LocalMessenger : public QObject, public BinaryMessenger {
 public:
  LocalMessenger() = default;

  void send(const std::string& channel, EncodableBytes message, BinaryReply reply = {}) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  // What a handler throws goes to this hook as a "channel" error; without one it propagates.
  void setUncaughtErrorHook(const UncaughtErrorHook* hook) { errorHook_ = hook; }

 private:
  void deliver(const std::string& channel, const EncodableBytes& message, BinaryReply reply);

  std::map<std::string, BinaryMessageHandler> handlers_;
  const UncaughtErrorHook* errorHook_ = nullptr;
};

}  // namespace kq
