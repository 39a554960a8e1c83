/*
 * Chooses the home directory from two environment values by null test, then turns empty into none.
 */
#include "client/device/identity/device_identity_platform.h"

namespace kq {

std::optional<std::string> homeFromEnvironment(const char* userProfile, const char* home) {
  const char* value = userProfile ? userProfile : home;
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace kq
