#pragma once
// What the device management page shows, apart from how: the load's state, the limit read from the
// panel's answer, the online count and the short relative time of a device's last activity.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/device_answers.h"

namespace kq {

struct DevicePageState {
  bool loading = true;
  std::optional<std::string> errorText;
  std::vector<DeviceRecord> devices;
  int maxDevices = 0;
  bool unlimited = false;
};

enum class DevicePlatformIcon { desktop, laptop, computer, androidPhone, iphone, generic };

// The panel's "unlimited"; when it did not say, a limit of 999 or more, or 0.
bool isUnlimitedLimit(const DeviceListResult& list);
int onlineCount(const std::vector<DeviceRecord>& devices);
// "now", "<m>m", "<h>h", "<d>d" or the local month "/" day; a time ahead counts as now.
std::string relativeLastActive(std::int64_t lastActive, std::chrono::system_clock::time_point now);
// By the device type in lower case, compared exactly.
DevicePlatformIcon platformIconFor(std::string_view deviceType);

}  // namespace kq
