/*
 * Adapts advapi32's registry functions to the RegistryApi interface, which uses void* keys and
 * fixed-width integers. Win32Registry hands out one process-wide Advapi32 object through api().
 * Its methods return the Windows result codes unchanged, while a failed binding throws from the
 * constructor. A key opened here belongs to the caller until it is given to closeKey.
 */
#include "client/system_route/win32/win32_registry.h"

#include <windows.h>

#include <memory>

#include "client/system_route/win32/system_library.h"
#include "client/system_route/win32/system_proxy_win32.h"

namespace kq::win32 {
namespace {

// The calls as advapi32 exports them, declared with the slice's own UTF-16 and byte types.
using RegOpenKeyExFn = LONG(WINAPI*)(HKEY, const char16_t*, DWORD, REGSAM, HKEY*);
using RegQueryValueExFn = LONG(WINAPI*)(HKEY, const char16_t*, DWORD*, DWORD*, BYTE*, DWORD*);
using RegSetValueExFn = LONG(WINAPI*)(HKEY, const char16_t*, DWORD, DWORD, const BYTE*, DWORD);
using RegDeleteValueFn = LONG(WINAPI*)(HKEY, const char16_t*);
using RegCloseKeyFn = LONG(WINAPI*)(HKEY);

// A predefined key is its 32-bit number sign-extended, as the SDK's HKEY_CURRENT_USER is.
HKEY predefinedKey(std::uint32_t root) {
  // In a 64-bit process 0x80000001 becomes 0xFFFFFFFF80000001; without the signed step the upper
  // half would be zero.
  return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<std::int32_t>(root))));
}

class Advapi32 final : public RegistryApi {
 public:
  // A missing function throws, so an object that exists has all five pointers and the methods call
  // them without a test.
  Advapi32() {
    HMODULE advapi32 = openSystemLibrary(L"advapi32.dll");
    open_ = bindFunction<RegOpenKeyExFn>(advapi32, "RegOpenKeyExW", "advapi32.dll");
    query_ = bindFunction<RegQueryValueExFn>(advapi32, "RegQueryValueExW", "advapi32.dll");
    set_ = bindFunction<RegSetValueExFn>(advapi32, "RegSetValueExW", "advapi32.dll");
    delete_ = bindFunction<RegDeleteValueFn>(advapi32, "RegDeleteValueW", "advapi32.dll");
    close_ = bindFunction<RegCloseKeyFn>(advapi32, "RegCloseKey", "advapi32.dll");
  }

  // Sets the key to null on failure, which closeKey accepts and reports as success.
  std::int32_t openKey(std::uint32_t root, const char16_t* subkey, std::uint32_t access, void** key) override {
    HKEY opened = nullptr;
    const LONG result = open_(predefinedKey(root), subkey, 0, access, &opened);
    *key = result == ERROR_SUCCESS ? opened : nullptr;
    return result;
  }
  // On entry size is the room in data, in bytes; on return it is the value's length. With null
  // data only the type and length are reported, and a buffer that is too small gives
  // ERROR_MORE_DATA.
  std::int32_t queryValue(void* key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                          std::uint32_t* size) override {
    // DWORD and std::uint32_t are distinct types of the same width, so locals take the results
    // instead of cast pointers.
    DWORD valueType = 0;
    DWORD valueSize = *size;
    const LONG result = query_(static_cast<HKEY>(key), name, nullptr, &valueType, data, &valueSize);
    *type = valueType;
    *size = valueSize;
    return result;
  }
  std::int32_t setValue(void* key, const char16_t* name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size) override {
    // The size counts bytes, not UTF-16 units: three units and a NUL are 8.
    return set_(static_cast<HKEY>(key), name, 0, type, data, size);
  }
  std::int32_t deleteValue(void* key, const char16_t* name) override { return delete_(static_cast<HKEY>(key), name); }
  std::int32_t closeKey(void* key) override { return key ? close_(static_cast<HKEY>(key)) : ERROR_SUCCESS; }

 private:
  RegOpenKeyExFn open_ = nullptr;
  RegQueryValueExFn query_ = nullptr;
  RegSetValueExFn set_ = nullptr;
  RegDeleteValueFn delete_ = nullptr;
  RegCloseKeyFn close_ = nullptr;
};

}  // namespace

RegistryApi& Win32Registry::api() {
  // Bound once for the process and shared by every thread; a constructor that throws leaves the
  // static unset, so the next call binds again.
  static Advapi32 bound;
  return bound;
}

}  // namespace kq::win32

namespace kq {

// Makes a new object on each call, but all of them share the bindings behind api(). Nothing is
// bound here, so a failed bind shows up at the first registry call.
std::shared_ptr<WindowsRegistry> makeWin32WindowsRegistry() { return std::make_shared<win32::Win32Registry>(); }

}  // namespace kq
