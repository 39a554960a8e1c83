/*
 * Binds the service manager functions by name from the system libraries and hands out one shared
 * table for the whole process.
 */
#include "client/system_route/win32/service_manager_api.h"

#include "client/system_route/win32/system_library.h"

namespace kq::win32 {

const ServiceManagerApi* ServiceManagerApi::bind() {
  // A local static is initialised once, even with several threads calling; a null result is kept
  // too, so binding is not tried again.
  static const ServiceManagerApi* const bound = []() -> const ServiceManagerApi* {
    static ServiceManagerApi api;
    HMODULE advapi32 = trySystemLibrary(L"advapi32.dll");
    HMODULE kernel32 = trySystemLibrary(L"kernel32.dll");
    api.openSCManager = tryBindFunction<OpenSCManagerWFn>(advapi32, "OpenSCManagerW");
    api.openService = tryBindFunction<OpenServiceWFn>(advapi32, "OpenServiceW");
    api.closeServiceHandle = tryBindFunction<CloseServiceHandleFn>(advapi32, "CloseServiceHandle");
    api.getLastError = tryBindFunction<GetLastErrorFn>(kernel32, "GetLastError");
    // All or nothing, so callers with a table needn't check each pointer.
    if (!api.openSCManager || !api.openService || !api.closeServiceHandle || !api.getLastError) return nullptr;
    return &api;
  }();
  return bound;
}

}  // namespace kq::win32
