// Console check of the Windows slice: the tables that need the real Win32 conversions (runs under
// Windows or Wine; in CI the slice is only built).
#include <windows.h>

#include <cstdio>

#include "runner/common/utf_text.h"
#include "runner/win32/win32_host_messages.h"
#include "runner/win32/win32_text.h"
#include "runner/win32/win32_window_theme.h"

int main() {
  int failures = 0;
  auto expect = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };
  const wchar_t unpaired[] = {L'a', 0xD800, L'b', 0};
  expect(kq::win32::utf8FromUtf16(unpaired).empty(), "unpaired surrogate gives empty text");
  expect(kq::win32::utf8FromUtf16(L"\u00E9") == kq::utf8FromUtf16(u"\u00E9"), "both conversions agree");
  expect(kq::win32::utf8FromUtf16(nullptr).empty(), "null gives empty text");
  expect(kq::win32::powerBroadcastMethod(4) == std::optional<std::string>("systemWillSleep"), "suspend");
  expect(kq::win32::powerBroadcastMethod(18) == std::optional<std::string>("systemDidWake"), "automatic resume");
  expect(!kq::win32::powerBroadcastMethod(10), "other codes");
  expect(kq::win32::hitTestCode(kq::framelessHitTest({0, 0, 100, 100}, 7, 7)) == HTTOPLEFT, "corner");
  expect(kq::win32::hitTestCode(kq::framelessHitTest({0, 0, 100, 100}, 8, 8)) == HTCLIENT, "client");
  std::printf("%s\n", failures ? "win32 slice: failures" : "win32 slice: ok");
  return failures ? 1 : 0;
}
