// Console check of the core gate's Windows slice against the real wintrust (runs under Windows or
// Wine; elsewhere the slice is only built). The decisions themselves are tested on Linux.
#include <windows.h>

#include <cstdio>
#include <string>

#include "client/core/core_load_failure.h"
#include "client/core/win32/authenticode_check.h"
#include "client/core/win32/authenticode_trust.h"

namespace {

std::string reasonOf(const kq::DraviSignatureCheckResult& result) {
  return result.verdict.failure ? kq::loadFailureReasonText(*result.verdict.failure) : std::string("ok");
}

std::string ownPath() {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  // A path that does not fit is cut and reported with the full buffer size, so a length of 32768
  // counts as a failure like 0 does.
  if (length == 0 || length >= 32768) return {};
  // The first call measures and the second writes. As the length is passed explicitly, no
  // terminator is counted and the string gets no trailing zero.
  const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

// The steps build on each other: without a system directory nothing further runs, and without
// bindings the module checks are left out. The exit code is 1 after any failure.
int main() {
  int failures = 0;
  // Records a failure and goes on, so one run shows all that is wrong.
  auto expect = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  const std::optional<std::string> system = kq::win32::windowsSystemDirectory();
  expect(system && kq::win32::isAbsoluteWindowsPath(*system), "the system directory is an absolute path");
  if (system) {
    const std::optional<kq::win32::WintrustBindings> bindings = kq::win32::loadWintrustBindings(*system);
    expect(bindings.has_value(), "wintrust loads from the system directory");
    if (bindings) {
      expect(bindings->loadedModulePaths().has_value(), "the process's modules are listed");
      expect(bindings->systemModulesTrusted(*system), "wintrust and crypt32 come from the system directory");
      // The counterpart to the line above: the same loaded modules must fail against another
      // folder.
      expect(!bindings->systemModulesTrusted("C:\\elsewhere"), "another directory is not the system directory");
    }
    // This program carries no signature: whatever the platform says, it is not verified.
    const kq::DraviSignatureCheckResult unsigned_ = kq::win32::runAuthenticodeCheck(ownPath(), *system, "");
    // A check that stopped early would also be "not verified", so the trust code is asked for as
    // well.
    expect(!unsigned_.verdict.verified && unsigned_.trustCode.has_value(), "an unsigned file is not verified");
    std::printf("unsigned program: wvt=%s reason=%s\n", unsigned_.wvtCodeText().c_str(), reasonOf(unsigned_).c_str());
    // The 40-digit pin puts this run in pin mode, whereas the run above used CA-trust mode.
    const kq::DraviSignatureCheckResult missing =
        kq::win32::runAuthenticodeCheck(kq::win32::joinWindowsPath(*system, "kq-no-such-file.dll"), *system,
                                        "0123456789ABCDEF0123456789ABCDEF01234567");
    expect(!missing.verdict.verified, "a missing file is not verified");
    std::printf("missing file: wvt=%s reason=%s\n", missing.wvtCodeText().c_str(), reasonOf(missing).c_str());
  }
  std::printf("%s\n", failures ? "core win32 slice: failures" : "core win32 slice: ok");
  return failures ? 1 : 0;
}
