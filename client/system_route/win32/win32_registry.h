#pragma once
// The registry seam on Windows: advapi32's registry calls, bound once per process from the system
// folder on first use (a failed bind is tried again by the next call).
#include "client/system_route/win32/registry_calls.h"

namespace kq::win32 {

class Win32Registry final : public RegistryOverApi {
 protected:
  RegistryApi& api() override;
};

}  // namespace kq::win32
