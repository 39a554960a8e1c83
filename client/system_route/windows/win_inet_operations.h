#pragma once
// The WinInet seam: per-connection proxy options of the LAN and of each RAS phonebook entry, the
// RAS entry list and the change notice to running programs (wininet, rasapi32 and user32 on
// Windows; an in-memory Windows in tests).
//
// Every call is made on a short-lived worker thread, never on the UI thread (the helpers in
// win_inet_workers.h start it); an implementation binds its libraries per thread on first use and
// must allow calls from several threads. Failures: WindowsWinInetException with the layer's texts,
// ArgumentError when a library or function cannot be bound, UnsupportedError where the platform
// has no WinInet. No Qt here: the Win32 slice (client/system_route/win32) implements it.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/system_route/windows/win_inet_proxy_record.h"

namespace kq {

class WinInetOperations {
 public:
  virtual ~WinInetOperations() = default;

  // None: the LAN settings.
  virtual WinInetProxyRecord readPerConnectionOptions(const std::optional<std::string>& connection) = 0;
  virtual void writePerConnectionOptions(const WinInetProxyRecord& record) = 0;
  // Names of all phonebooks in enumeration order, repeats and empty names dropped.
  virtual std::vector<std::string> enumerateRasEntries() = 0;
  // Asks WinInet to reload and broadcasts WM_SETTINGCHANGE for the Internet Settings key.
  virtual void notifySettingsChanged() = 0;
};

using WinInetOperationsPtr = std::shared_ptr<WinInetOperations>;

// The text under which a failure of this layer is logged, journalled and wrapped.
std::string describeWinInetFailure(const std::exception_ptr& error);

}  // namespace kq
