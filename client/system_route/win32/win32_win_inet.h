#pragma once
// The WinInet seam on Windows: wininet and user32 bound for each calling thread on its first call,
// rasapi32 on its first enumeration (a missing RAS leaves the LAN calls working).
#include "client/system_route/win32/win_inet_calls.h"

namespace kq::win32 {

class Win32WinInet final : public WinInetOverApi {
 protected:
  WinInetApi& api() override;
};

}  // namespace kq::win32
