#pragma once
// The registry seam: the few calls the proxy code makes on the current user's Internet Settings
// key (advapi32 on Windows; an in-memory registry in tests). Calls are synchronous and short and
// run on the UI thread. Failures are WindowsRegistryException (with the Win32 result) or, when the
// functions cannot be bound, the binding's own failure; callers fall back to reg.exe on either.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/system_route/windows/registry_value_state.h"

namespace kq {

class WindowsRegistry {
 public:
  virtual ~WindowsRegistry() = default;

  // None when the key or the value does not exist.
  virtual std::optional<RawRegistryValue> queryValue(std::uint32_t root, std::string_view subkey,
                                                     std::string_view name) = 0;
  // Writes a value of an existing key; a missing key is not created.
  virtual void setValue(const std::vector<std::uint8_t>& bytes, std::uint32_t root, std::string_view subkey,
                        std::uint32_t type, std::string_view name) = 0;
  // Deletes a value of the Internet Settings key under the root; a missing key or value is success.
  virtual void deleteValue(std::uint32_t root, std::string_view name) = 0;

  std::optional<RawRegistryValue> queryCurrentUser(std::string_view subkey, std::string_view name) {
    return queryValue(kHkeyCurrentUser, subkey, name);
  }
  // UTF-16LE with one NUL unit at the end; type REG_SZ or REG_EXPAND_SZ.
  void writeInternetSettingsString(std::string_view name, std::string_view text, std::uint32_t type) {
    setValue(utf8ToUtf16LeWithNul(text), kHkeyCurrentUser, kInternetSettingsKey, type, name);
  }
  void writeInternetSettingsDword(std::string_view name, std::uint32_t value) {
    const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
    setValue(bytes, kHkeyCurrentUser, kInternetSettingsKey, kRegDword, name);
  }
  void deleteInternetSettingsValue(std::string_view name) { deleteValue(kHkeyCurrentUser, name); }
};

}  // namespace kq
