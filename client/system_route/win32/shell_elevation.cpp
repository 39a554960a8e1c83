/*
 * Looks up three shell32 functions by name once and hands out the same table afterwards; a failed
 * lookup leaves a null pointer that callers must test before calling.
 */
#include "client/system_route/win32/shell_elevation.h"

#include "client/system_route/win32/system_library.h"

namespace kq::win32 {

const ShellElevation& ShellElevation::bind() {
  static const ShellElevation bound = [] {
    ShellElevation api;
    HMODULE shell32 = trySystemLibrary(L"shell32.dll");
    api.isUserAnAdmin = tryBindFunction<IsUserAnAdminFn>(shell32, "IsUserAnAdmin");
    api.shellExecute = tryBindFunction<ShellExecuteWFn>(shell32, "ShellExecuteW");
    api.commandLineToArgv = tryBindFunction<CommandLineToArgvWFn>(shell32, "CommandLineToArgvW");
    return api;
  }();
  return bound;
}

}  // namespace kq::win32
