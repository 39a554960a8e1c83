/*
 * Sends the method name, without arguments, over a channel object built for each call.
 */
#include "runner/common/desktop_power.h"

#include "runner/embedding/app_entry.h"
#include "runner/embedding/method_channel.h"

namespace kq {

void sendDesktopPowerEvent(BinaryMessenger& messenger, const std::string& method) {
  MethodChannel(messenger, kDesktopPowerChannel).invokeMethod(method);
}

}  // namespace kq
