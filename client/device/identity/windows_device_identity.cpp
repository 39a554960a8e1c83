// The device-identity inputs on Windows: the physical DNS host name, USERPROFILE/HOME, the
// SQMClient machine id and the SMBIOS system UUID from the firmware table. Qt-free; built by the
// mingw-w64 build only.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/smbios_uuid.h"

namespace kq {
namespace {

// Converts in two calls, the first only measuring. With length -1 the measured size includes the
// terminator, so "PC" gives 3 and the last character is removed; an explicit length counts none.
// Null text, or text that is not valid UTF-16, gives an empty string.
std::string toUtf8(const wchar_t* text, int length = -1) {
  if (!text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(std::size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();  // the terminator
  return out;
}

// Asks for the size, then reads the value. A missing value, or one that is not REG_SZ, gives none,
// whereas text that can't be converted gives an empty string.
std::optional<std::string> registryText(const wchar_t* subKey, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // The size is in bytes: "ABCD" with its terminator takes 10, which makes 5 characters plus one
  // spare zero. The spare keeps the text terminated for toUtf8, which gets no length.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subKey, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return toUtf8(buffer.data());
}

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

using GetSystemFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);

// kernel32 is mapped into every process; it is looked up, never loaded by name.
GetSystemFirmwareTableFn firmwareTableFunction() {
  // Looked up on the first call and kept for the process, a null result included. GetModuleHandleW
  // takes no reference, so there is nothing to release.
  static const GetSystemFirmwareTableFn fn = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<GetSystemFirmwareTableFn>(
                          reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemFirmwareTable")))
                    : nullptr;
  }();
  return fn;
}

// Holds no state of its own: each query asks the system again, so two calls can differ if a
// setting changes in between.
class WindowsDeviceIdentityPlatform final : public DeviceIdentityPlatform {
 public:
  std::string platformName() const override { return "windows"; }

  std::optional<std::string> hostName() const override {
    DWORD size = 0;
    // This call is expected to fail for want of a buffer; only the size it sets matters, so its
    // return value is not checked.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size + 1, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size)) return std::nullopt;
    // On success the size no longer counts the terminator: for "DESK" the first call sets 5 and
    // the second 4. It can therefore be passed as an explicit length.
    return toUtf8(buffer.data(), int(size));
  }

  std::optional<std::string> homeDirectory() const override {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    const wchar_t* home = _wgetenv(L"HOME");
    const std::string profileText = toUtf8(profile), homeText = toUtf8(home);
    // The original pointers decide between null and text, so an unset variable stays distinct from
    // one that is set but converts to an empty string.
    return homeFromEnvironment(profile ? profileText.c_str() : nullptr, home ? homeText.c_str() : nullptr);
  }

  std::optional<std::string> osVersion() const override {
    // Uses the adjusted product name, so registry values "Windows 10 Pro" and "22631" give
    // "Windows 11 Pro Build 22631". Without either value there is no version text at all.
    auto product = productName();
    auto build = registryText(kCurrentVersionKey, L"CurrentBuild");
    if (!product || !build) return std::nullopt;
    return *product + " Build " + *build;
  }

  std::optional<std::string> productName() const override {
    auto product = registryText(kCurrentVersionKey, L"ProductName");
    auto build = registryText(kCurrentVersionKey, L"CurrentBuild");
    if (!product) return std::nullopt;
    // Windows 11 still reports itself as Windows 10 in the registry.
    const auto pos = product->find("Windows 10");
    // Windows 11 builds start at 22000. Only the ten characters of "Windows 10" are replaced,
    // which keeps the edition after them. A missing build, or one that atoi reads as 0, leaves the
    // name as it is.
    if (pos != std::string::npos && build && std::atoi(build->c_str()) >= 22000) product->replace(pos, 10, "Windows 11");
    return product;
  }

  std::optional<std::string> computerName() const override { return hostName(); }

  std::string machineId() const override {
    // A missing value and an empty one both come back as "".
    return registryText(L"SOFTWARE\\Microsoft\\SQMClient", L"MachineId").value_or("");
  }

  HardwareIdOutcome readSmbiosOutcome() const override {
    const GetSystemFirmwareTableFn fn = firmwareTableFunction();
    // Without the function nothing was read, so this is a failed reading, not an absent UUID.
    if (!fn) return {HardwareIdStatus::failed, {}, "smbios_load"};
    constexpr DWORD kRsmb = 0x52534D42;
    // The size query of readSmbiosTable passes a null buffer and size 0, for which the system call
    // answers the size needed.
    return readSmbiosTable([fn](std::uint8_t* buffer, std::uint32_t size) { return fn(kRsmb, 0, buffer, size); });
  }
  bool readsFirmwareId() const override { return true; }
  std::optional<CanonicalHardwareId> canonicalHardwareId() const override { return std::nullopt; }
  std::optional<std::string> etcHostname() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<DeviceIdentityPlatform> DeviceIdentityPlatform::createNative() {
  return std::make_unique<WindowsDeviceIdentityPlatform>();
}

}  // namespace kq
#endif
