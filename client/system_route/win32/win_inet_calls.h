#pragma once
// The WinInet seam made of the native calls: the per-connection read (with the fallback from the
// UI flags to the plain flags option), the write of all five options, the RAS listing with its
// sized retries, and the change notice with its time-boxed broadcast. Every string WinInet hands
// back is freed on every path. The calls sit behind WinInetApi, bound from the system folder by
// Win32WinInet and scripted in tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/system_route/win32/win_inet_layouts.h"
#include "client/system_route/windows/win_inet_operations.h"

namespace kq::win32 {

inline constexpr std::uint32_t kRasListingByteLimit = 4u * 1024 * 1024;
inline constexpr std::int64_t kBroadcastBudgetMs = 1000;
inline constexpr std::int64_t kBroadcastWindowTimeoutMs = 50;

class WinInetApi {
 public:
  virtual ~WinInetApi() = default;
  // InternetQueryOptionW / InternetSetOptionW with a null handle.
  virtual bool queryOption(std::uint32_t option, void* buffer, std::uint32_t* size) = 0;
  virtual bool setOption(std::uint32_t option, void* buffer, std::uint32_t length) = 0;
  // GetLastError, right after a failed call.
  virtual std::uint32_t lastError() = 0;
  // GlobalFree of a string WinInet allocated.
  virtual void freeString(char16_t* text) = 0;
  // RasEnumEntriesW over all phonebooks; `buffer` null for the sizing call.
  virtual std::uint32_t rasEnumEntries(RasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count) = 0;
  // EnumWindows run to its end; throws when the enumeration fails.
  virtual std::vector<void*> topLevelWindows() = 0;
  // SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, key, SMTO_BLOCK | SMTO_ABORTIFHUNG, timeout).
  virtual void sendSettingChange(void* window, const char16_t* key, std::uint32_t timeoutMs) = 0;
  // A monotonic millisecond count.
  virtual std::int64_t steadyMilliseconds() = 0;
};

class WinInetOverApi : public WinInetOperations {
 public:
  WinInetProxyRecord readPerConnectionOptions(const std::optional<std::string>& connection) override;
  void writePerConnectionOptions(const WinInetProxyRecord& record) override;
  std::vector<std::string> enumerateRasEntries() override;
  void notifySettingsChanged() override;

 protected:
  // The calls bound for the calling thread; throws when they cannot be bound.
  virtual WinInetApi& api() = 0;
};

// WM_SETTINGCHANGE naming the Internet Settings key to each window in turn, within one second in
// all and 50 ms per window, counted from the end of the enumeration.
void broadcastSettingChange(WinInetApi& api);

}  // namespace kq::win32
