#pragma once
// The single-instance guard on Windows: the session's named mutex, finding and activating the
// running copy's window, and the message boxes. A later start's arguments travel to the running
// copy's window as WM_COPYDATA (kActivationCopyData), so a "kindelvar:" link is not lost.
#include <windows.h>

#include "runner/common/instance_guard.h"

namespace kq::win32 {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\Kindelvar_SingleInstance_bramo";
inline constexpr wchar_t kRunnerWindowClass[] = L"PLOMTAR_RUNNER_WIN32_WINDOW";
inline constexpr wchar_t kRunnerWindowTitle[] = L"bramo";
inline constexpr ULONG_PTR kActivationCopyData = 0x4B515A02;

class Win32InstancePlatform : public InstancePlatform {
 public:
  ~Win32InstancePlatform() override = default;  // an acquired mutex stays open until the process ends

  InstanceAttempt tryAcquire() override;
  ActivationReport activateExisting(const std::vector<std::string>& arguments) override;
  void sleepFor(std::chrono::milliseconds delay) override;
  void debugLine(const std::string& text) override;
  void showMessage(const std::string& caption, const std::string& text) override;

 private:
  HANDLE mutex_ = nullptr;
};

// Parts of the activation, exposed for the host window and for tests.
HWND findInstanceWindow();
std::wstring currentExecutablePath();
std::wstring processImageName(DWORD processId);
std::wstring fileNameOf(const std::wstring& path);  // after the last '\' or '/'
bool tokenIntegrityLevel(HANDLE token, DWORD& rid);

}  // namespace kq::win32
