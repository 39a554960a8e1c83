#pragma once
// The Windows signature gate: Authenticode through the system directory's own wintrust, run on the
// calling thread (the binding's "core-authenticode" worker). Windows only; the decisions are in
// authenticode_trust.h, so they can be tested anywhere.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "client/core/core_signature_verdict.h"

struct _CRYPT_PROVIDER_DATA;
struct _CRYPT_PROVIDER_SGNR;
struct _CRYPT_PROVIDER_CERT;

namespace kq::win32 {

// The functions one check needs, resolved once per check: kernel32's by the name "kernel32.dll",
// wintrust's from the copy in the system directory only.
struct WintrustBindings {
  using GetCurrentProcessFn = HANDLE(WINAPI*)();
  using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
  using GetModuleFileNameWFn = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
  using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
  using ProvDataFromStateDataFn = _CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
  using ProvSignerFromChainFn = _CRYPT_PROVIDER_SGNR*(WINAPI*)(_CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
  using ProvCertFromChainFn = _CRYPT_PROVIDER_CERT*(WINAPI*)(_CRYPT_PROVIDER_SGNR*, DWORD);

  GetCurrentProcessFn getCurrentProcess = nullptr;
  EnumProcessModulesFn enumProcessModules = nullptr;
  GetModuleFileNameWFn getModuleFileName = nullptr;
  WinVerifyTrustFn winVerifyTrust = nullptr;
  ProvDataFromStateDataFn provDataFromStateData = nullptr;
  ProvSignerFromChainFn provSignerFromChain = nullptr;
  ProvCertFromChainFn provCertFromChain = nullptr;

  // Full paths (UTF-8) of every module of this process; none when they cannot be listed.
  std::optional<std::vector<std::string>> loadedModulePaths() const;
  // wintrust, crypt32 and msasn1 as loaded now all come from `systemDirectory`.
  bool systemModulesTrusted(const std::string& systemDirectory) const;
};

// GetSystemDirectoryW, accepted only as an absolute path of 1 to 1023 UTF-16 units.
std::optional<std::string> windowsSystemDirectory();
// None when wintrust.dll does not load from `systemDirectory` or lacks a function.
std::optional<WintrustBindings> loadWintrustBindings(const std::string& systemDirectory);
// One WinVerifyTrust verification of the file and its release, with the verdict in between.
DraviSignatureCheckResult verifyFileTrust(const WintrustBindings& bindings, const std::string& path, const std::string& pin);
// The whole check: bindings, module provenance, then the file. `pin` is trimmed and upper-cased
// here; empty means CA-trust mode.
DraviSignatureCheckResult runAuthenticodeCheck(const std::string& path, const std::string& systemDirectory,
                                               const std::string& pin);

}  // namespace kq::win32
