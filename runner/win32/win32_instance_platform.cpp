/*
 * Lets a later start detect a running one and hand over to it. A named mutex tells whether another
 * instance exists; activateExisting then looks for that instance's window, restores it, brings it
 * back onto a screen if needed and sends it the arguments. A window is accepted only if it has the
 * runner's class and belongs to another process whose executable has the same file name. What
 * happened is returned as states and flags, and the decision is left to the caller.
 */
#include "runner/win32/win32_instance_platform.h"

#include "runner/common/physical_rect.h"
#include "runner/embedding/standard_codec.h"
#include "runner/win32/win32_text.h"

namespace kq::win32 {

namespace {

// Reads a path of unknown length by doubling the buffer: 260, 520 and so on up to 16640
// characters, as the next step, 33280, is over the limit. A reader can signal a short buffer in
// two ways: by returning the full size, as GetModuleFileNameW does when it truncates, or by
// failing with ERROR_INSUFFICIENT_BUFFER, which counts only when the flag is set. Any other
// failure gives an empty path.
std::wstring grownPath(const std::function<DWORD(wchar_t*, DWORD)>& read, bool growOnInsufficientBuffer) {
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buffer(size, L'\0');
    const DWORD n = read(buffer.data(), size);
    if (n == 0) {
      if (growOnInsufficientBuffer && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) continue;
      return {};
    }
    if (n < size) {
      buffer.resize(n);
      return buffer;
    }
  }
  return {};
}

bool hasRunnerWindowClass(HWND window) {
  wchar_t name[128];
  const int n = ::GetClassNameW(window, name, 128);
  // std::size counts the closing null, which GetClassNameW leaves out of its result, hence the -
  // 1. Comparing the lengths first rules out names that merely begin alike.
  return n == static_cast<int>(std::size(kRunnerWindowClass) - 1) &&
         std::wmemcmp(name, kRunnerWindowClass, static_cast<std::size_t>(n)) == 0;
}

bool isOtherInstanceWindow(HWND window, const std::wstring& ownPath) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  // Windows of this process are ruled out, or a start could find and activate itself.
  if (pid == 0 || pid == ::GetCurrentProcessId() || ownPath.empty()) return false;
  const std::wstring other = processImageName(pid);
  if (other.empty()) return false;
  const std::wstring a = fileNameOf(ownPath);
  const std::wstring b = fileNameOf(other);
  // TRUE ignores case. Only file names are compared, so a copy started from another folder counts
  // too: C:\A\app.exe matches D:\B\APP.EXE.
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

struct Search {
  std::wstring ownPath;
  HWND found = nullptr;
};

BOOL CALLBACK enumProc(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (isOtherInstanceWindow(window, search->ownPath) && hasRunnerWindowClass(window)) {
    search->found = window;
    // FALSE ends the enumeration, so the first match is the one kept.
    return FALSE;
  }
  return TRUE;
}

bool processIntegrity(HANDLE process, DWORD& rid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  const bool ok = tokenIntegrityLevel(token, rid);
  ::CloseHandle(token);
  return ok;
}

// True only when both levels could be read and the other is higher, such as high (0x3000) against
// our medium (0x2000). False therefore also covers the case where the level could not be found
// out.
bool runsWithHigherIntegrity(HWND window) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  DWORD own = 0, other = 0;
  if (!processIntegrity(::GetCurrentProcess(), own)) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  const bool ok = processIntegrity(process, other);
  ::CloseHandle(process);
  return ok && other > own;
}

void forwardArguments(HWND window, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  const EncodableBytes bytes =
      StandardMessageCodec::encode(EncodableValue(EncodableList(arguments.begin(), arguments.end())));
  COPYDATASTRUCT data{};
  data.dwData = kActivationCopyData;
  data.cbData = static_cast<DWORD>(bytes.size());
  data.lpData = const_cast<std::uint8_t*>(bytes.data());
  // The message is sent, not posted, because the bytes live in this function and must last until
  // the receiver has read them. The wait ends after 5 seconds, or sooner if the receiver hangs,
  // and the outcome is not reported.
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result);
}

PhysicalRect fromRect(const RECT& r) { return PhysicalRect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

InstanceAttempt Win32InstancePlatform::tryAcquire() {
  if (mutex_) return {InstanceMutexState::acquired, 0};
  // FALSE means the mutex is not owned by a thread: that the name exists is the whole signal, and
  // it lasts as long as a handle is open.
  HANDLE handle = ::CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  // Read at once, before another call can replace it. For a mutex that exists already the handle
  // is valid too, and only this code tells the difference.
  const DWORD error = ::GetLastError();
  if (!handle) return {error == ERROR_ACCESS_DENIED ? InstanceMutexState::denied : InstanceMutexState::failed, error};
  // Our handle is closed again, since keeping it would hold the name alive after the first
  // instance ends and a retry would still find it taken.
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(handle);
    return {InstanceMutexState::exists, error};
  }
  mutex_ = handle;
  return {InstanceMutexState::acquired, error};
}

ActivationReport Win32InstancePlatform::activateExisting(const std::vector<std::string>& arguments) {
  ActivationReport report;
  HWND window = findInstanceWindow();
  if (!window) return report;
  report.windowFound = true;
  report.privileged = runsWithHigherIntegrity(window);

  ::SetLastError(0);
  ::ShowWindow(window, ::IsIconic(window) ? SW_RESTORE : SW_SHOW);
  // ShowWindow returns only the earlier visibility, so a refusal shows in the last error. That was
  // cleared beforehand so an old code is not taken for one.
  if (::GetLastError() == ERROR_ACCESS_DENIED) report.privileged = true;

  // Null means the window touches no monitor, as can happen after a screen is unplugged. It is
  // then centred in the primary monitor's work area.
  if (!::MonitorFromWindow(window, MONITOR_DEFAULTTONULL)) {
    HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    RECT rect{};
    if (primary && ::GetMonitorInfoW(primary, &info) && ::GetWindowRect(window, &rect)) {
      if (const auto centred = centreInWorkArea(fromRect(rect), fromRect(info.rcWork))) {
        ::SetWindowPos(window, nullptr, centred->left, centred->top, static_cast<int>(centred->width()),
                       static_cast<int>(centred->height()), SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
  }
  ::SetForegroundWindow(window);
  forwardArguments(window, arguments);
  // Read back from the window after all the steps, since the calls above may have been refused.
  report.visibleAndRestored = ::IsWindowVisible(window) && !::IsIconic(window);
  report.foreground = ::GetForegroundWindow() == window;
  return report;
}

void Win32InstancePlatform::sleepFor(std::chrono::milliseconds delay) { ::Sleep(static_cast<DWORD>(delay.count())); }

void Win32InstancePlatform::debugLine(const std::string& text) { win32::debugLine(text); }

void Win32InstancePlatform::showMessage(const std::string& caption, const std::string& text) {
  ::MessageBoxW(nullptr, utf16FromUtf8(text).c_str(), utf16FromUtf8(caption).c_str(), MB_SETFOREGROUND | MB_ICONINFORMATION);
}

HWND findInstanceWindow() {
  Search search{currentExecutablePath(), nullptr};
  HWND byTitle = ::FindWindowW(nullptr, kRunnerWindowTitle);
  // The title is a quick first try, but another program's window may bear it, so the same checks
  // apply. The full search also finds a window whose title has changed.
  if (byTitle && isOtherInstanceWindow(byTitle, search.ownPath) && hasRunnerWindowClass(byTitle)) return byTitle;
  ::EnumWindows(enumProc, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring currentExecutablePath() {
  return grownPath([](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); }, false);
}

std::wstring processImageName(DWORD processId) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return {};
  std::wstring name = grownPath(
      [process](wchar_t* buffer, DWORD size) {
        // n goes in as the buffer's capacity and comes out as the length without the closing null.
        DWORD n = size;
        return ::QueryFullProcessImageNameW(process, 0, buffer, &n) ? n : 0;
      },
      true);
  ::CloseHandle(process);
  return name;
}

std::wstring fileNameOf(const std::wstring& path) {
  // Without a separator the whole string is the name; a path ending in one gives an empty name.
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool tokenIntegrityLevel(HANDLE token, DWORD& rid) {
  // The first query has no buffer and is expected to fail; it serves only to learn the size
  // needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size < 16) return false;
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) return false;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
  PSID sid = label->Label.Sid;
  if (!::IsValidSid(sid)) return false;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  // Without this check a count of 0 would make the index below wrap round to a huge number.
  if (count < 1) return false;
  // The integrity level is the SID's last sub-authority, so a count of 1 reads index 0.
  rid = *::GetSidSubAuthority(sid, static_cast<DWORD>(count - 1));
  return true;
}

}  // namespace kq::win32
