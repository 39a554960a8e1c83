// The thumbprint digest on Windows: crypt32's certificate hash, from the system directory's copy
// (the gate has already proven that the loaded crypt32 comes from there).
#include <windows.h>
#include <wincrypt.h>

#include "client/core/win32/authenticode_trust.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq::win32 {

std::string sha1UpperHex(std::string_view bytes) {
  using HashCertificateFn = BOOL(WINAPI*)(HCRYPTPROV_LEGACY, ALG_ID, DWORD, const BYTE*, DWORD, BYTE*, DWORD*);
  static const HashCertificateFn hash = [] {
    HMODULE crypt32 = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return crypt32 ? reinterpret_cast<HashCertificateFn>(reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptHashCertificate")))
                   : nullptr;
  }();
  BYTE digest[20];
  DWORD size = sizeof digest;
  if (!hash || !hash(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                     digest, &size)) {
    throw StateError("SHA-1 of the signer certificate failed");
  }
  return upperHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace kq::win32
