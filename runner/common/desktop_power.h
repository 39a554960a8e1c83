#pragma once
// Sleep and wake notices to the application over "com.kindelvar.app/desktop_power": one call
// without arguments and without a reply per event. The runner never listens on this channel.
#include <string>

#include "runner/embedding/binary_messenger.h"

namespace kq {

void sendDesktopPowerEvent(BinaryMessenger& messenger, const std::string& method);

}  // namespace kq
