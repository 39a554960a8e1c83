#pragma once
// The registry seam made of advapi32's five calls: the open, probe, fetch, write and delete steps,
// the key closed on every path, and each failing result turned into WindowsRegistryException with
// the Win32 result. The calls themselves sit behind RegistryApi, bound from the system folder by
// Win32Registry and scripted in tests.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/system_route/windows/windows_registry.h"

namespace kq::win32 {

inline constexpr std::int32_t kErrorSuccess = 0;
inline constexpr std::int32_t kErrorFileNotFound = 2;
inline constexpr std::int32_t kErrorInvalidParameter = 87;
inline constexpr std::int32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;

// RegOpenKeyExW, RegQueryValueExW, RegSetValueExW, RegDeleteValueW, RegCloseKey; results are the
// calls' own. `root` is the predefined key as its 32-bit number (0x80000001: HKEY_CURRENT_USER).
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;
  virtual std::int32_t openKey(std::uint32_t root, const char16_t* subkey, std::uint32_t access, void** key) = 0;
  // `data` null: only the type and the size are asked for.
  virtual std::int32_t queryValue(void* key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) = 0;
  virtual std::int32_t setValue(void* key, const char16_t* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size) = 0;
  virtual std::int32_t deleteValue(void* key, const char16_t* name) = 0;
  virtual std::int32_t closeKey(void* key) = 0;
};

class RegistryOverApi : public WindowsRegistry {
 public:
  std::optional<RawRegistryValue> queryValue(std::uint32_t root, std::string_view subkey,
                                             std::string_view name) override;
  void setValue(const std::vector<std::uint8_t>& bytes, std::uint32_t root, std::string_view subkey,
                std::uint32_t type, std::string_view name) override;
  void deleteValue(std::uint32_t root, std::string_view name) override;
  // deleteValue for any subkey: a missing key or value is success.
  void deleteValueOf(std::uint32_t root, std::string_view subkey, std::string_view name);

 protected:
  // The bound calls; throws when they cannot be bound.
  virtual RegistryApi& api() = 0;
};

}  // namespace kq::win32
