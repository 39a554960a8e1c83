/*
 * Turns device records and the panel's answer into the values the page shows. The functions keep
 * no state, and the current time is passed in, so a test can fix it.
 */
#include "client/device/ui/device_page_model.h"

#include <algorithm>
#include <ctime>

#include "client/foundation/text/strings.h"

namespace kq {

bool isUnlimitedLimit(const DeviceListResult& list) {
  // An explicit false also ends here, so a maximum of 0 then means no devices allowed.
  if (list.unlimited) return *list.unlimited;
  return list.maxDevices >= 999 || list.maxDevices == 0;
}

int onlineCount(const std::vector<DeviceRecord>& devices) {
  return static_cast<int>(std::count_if(devices.begin(), devices.end(), [](const DeviceRecord& d) { return d.isOnline; }));
}

std::string relativeLastActive(std::int64_t lastActive, std::chrono::system_clock::time_point now) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - lastActive;
  // A time ahead gives a negative difference and ends here too.
  if (seconds < 60) return "now";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  // Whole days, rounded down: 604799 seconds give "6d", and one more gives the date.
  if (seconds < 7 * 86400) return std::to_string(seconds / 86400) + "d";
  const std::time_t at = static_cast<std::time_t>(lastActive);
  std::tm local{};
  localtime_r(&at, &local);
  // tm_mon counts from 0, so January needs the 1 added.
  return std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday);
}

DevicePlatformIcon platformIconFor(std::string_view deviceType) {
  const std::string type = toLowerAscii(deviceType);
  if (type == "windows") return DevicePlatformIcon::desktop;
  if (type == "macos") return DevicePlatformIcon::laptop;
  if (type == "linux") return DevicePlatformIcon::computer;
  if (type == "android") return DevicePlatformIcon::androidPhone;
  if (type == "ios") return DevicePlatformIcon::iphone;
  return DevicePlatformIcon::generic;
}

}  // namespace kq
