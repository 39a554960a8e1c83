/*
 * Reads the DER certificates of the Windows ROOT store through three crypt32.dll functions that
 * are looked up at run time. The first call of either public function binds them, and the result,
 * good or bad, is kept in a function-local static for the rest of the process. The reader then
 * opens the store, walks it with the enumeration function and closes it. On other platforms the
 * same two functions report the library as missing, one by returning false and the other by
 * throwing.
 */
#include "client/net/windows_root_store.h"

#include <stdexcept>

#include "client/foundation/errors/network_exceptions.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace kq {

#ifdef _WIN32
namespace {

struct Crypt32 {
  using OpenStore = HCERTSTORE(WINAPI*)(HCRYPTPROV_LEGACY, LPCWSTR);
  using EnumCertificates = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, PCCERT_CONTEXT);
  using CloseStore = BOOL(WINAPI*)(HCERTSTORE, DWORD);
  OpenStore open = nullptr;
  EnumCertificates enumerate = nullptr;
  CloseStore close = nullptr;
  bool bound = false;
};

template <typename F>
F symbol(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const Crypt32& crypt32() {
  static const Crypt32 binding = [] {
    Crypt32 b;
    // System folder only: never a crypt32.dll planted beside the executable or in the cwd.
    HMODULE module = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return b;
    b.open = symbol<Crypt32::OpenStore>(module, "CertOpenSystemStoreW");
    b.enumerate = symbol<Crypt32::EnumCertificates>(module, "CertEnumCertificatesInStore");
    b.close = symbol<Crypt32::CloseStore>(module, "CertCloseStore");
    // A library that lacks even one of the three counts as unbound, so callers test this flag and
    // not the single pointers.
    b.bound = b.open && b.enumerate && b.close;
    return b;
  }();
  return binding;
}

}  // namespace

bool bindCrypt32() { return crypt32().bound; }

std::vector<std::string> readWindowsRootCertificates() {
  const Crypt32& c = crypt32();
  if (!c.bound) throw std::runtime_error("crypt32.dll is not available");
  HCERTSTORE store = c.open(0, L"ROOT");
  if (!store) throw WindowsCertStoreException("CertOpenSystemStoreW(\"ROOT\") returned NULL — no root store");
  std::vector<std::string> certificates;
  PCCERT_CONTEXT previous = nullptr;
  for (int i = 0; i < 10000; ++i) {
    PCCERT_CONTEXT context = c.enumerate(store, previous);  // releases `previous`
    if (!context) break;
    previous = context;
    // The skip comes after `previous` is updated, so an empty context is still handed back to the
    // next call and the walk moves on.
    if (context->cbCertEncoded == 0 || !context->pbCertEncoded) continue;
    // The bytes are copied because the next enumeration call frees the context that holds them.
    certificates.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
  }
  // At the 10000 cap the last context stays referenced; this runs once per process.
  c.close(store, 0);
  return certificates;
}

#else

bool bindCrypt32() { return false; }

std::vector<std::string> readWindowsRootCertificates() { throw std::runtime_error("crypt32.dll is not available"); }

#endif

}  // namespace kq
