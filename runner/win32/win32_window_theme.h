#pragma once
// The title bar follows the user's app theme (registry "AppsUseLightTheme"); on Windows 7 the
// window is frameless with 8-pixel resize borders of its own.
#include <windows.h>

#include "runner/common/hit_test.h"

namespace kq::win32 {

void updateTheme(HWND window);  // a failed registry read leaves the title bar as it is

// HTLEFT, HTTOPLEFT, ... for a zone of the frameless hit test.
LRESULT hitTestCode(HitZone zone);
// Installs the frameless subclass (id 247) and recalculates the frame.
bool installFramelessSubclass(HWND window);

}  // namespace kq::win32
