/*
 * Checks a file's Authenticode signature through wintrust.dll from the given system directory and
 * judges it against a signer pin. runAuthenticodeCheck loads the functions, then has the process's
 * loaded modules examined, and only then verifies the file; a failure in the first two steps gives
 * an unverifiable verdict. verifyFileTrust calls WinVerifyTrust, passes evaluateTrustResult the
 * code and two callbacks that read the provider state, and closes that state on the way out.
 */
#include "client/core/win32/authenticode_check.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstddef>
#include <exception>

#include "client/core/win32/authenticode_trust.h"

namespace kq::win32 {
namespace {

// WINTRUST_SIGNATURE_SETTINGS and the WINTRUST_DATA member that points to it came with Windows 8;
// the cross toolchain's WINTRUST_DATA ends before that member, so the longer form is built here
// from the documented layout.
struct SignatureSettings {
  DWORD cbStruct;
  DWORD dwIndex;
  DWORD dwFlags;
  DWORD cSecondarySigs;
  DWORD dwVerifiedSigIndex;
  void* pCryptoPolicy;
};
constexpr DWORD kVerifySpecific = 0x1;       // WSS_VERIFY_SPECIFIC
constexpr DWORD kGetSecondaryCount = 0x2;    // WSS_GET_SECONDARY_SIG_COUNT

// The pointer must directly follow WINTRUST_DATA, because WinVerifyTrust reads the two as one
// longer structure.
struct TrustData {
  WINTRUST_DATA data;
  SignatureSettings* signatureSettings;
};
// Rounds the end of dwUIContext up to pointer alignment. In a 64-bit build the field ends at 76 +
// 4 = 80, and (80 + 7) / 8 * 8 is 80 again, so no gap arises.
constexpr size_t kSettingsOffset =
    (offsetof(WINTRUST_DATA, dwUIContext) + sizeof(DWORD) + alignof(void*) - 1) / alignof(void*) * alignof(void*);
// A header whose WINTRUST_DATA already has the settings member would put the pointer in the wrong
// place; the build stops instead.
static_assert(sizeof(WINTRUST_DATA) == kSettingsOffset, "WINTRUST_DATA is expected to end with dwUIContext");
static_assert(offsetof(TrustData, signatureSettings) == kSettingsOffset);
// These tie the minimum sizes tested at run time to the real field offsets, so a structure that
// passes the test reaches past the fields read below.
static_assert(offsetof(CRYPT_PROVIDER_DATA, pasSigners) + sizeof(void*) == kProviderDataMinimumBytes);
static_assert(offsetof(CRYPT_PROVIDER_CERT, pCert) + sizeof(void*) == kProviderCertMinimumBytes);

constexpr DWORD kModuleNameUnits = 32768;

// Text with an unpaired surrogate gives an empty string, not one with replacement characters. The
// explicit length means no terminator is counted or written.
std::string utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// Empty for empty input and for bytes that are not valid UTF-8; callers cannot tell the two apart.
std::wstring utf16(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
  return out;
}

// A missing export gives null; loadWintrustBindings tests for that once all names are looked up.
template <typename F>
F resolve(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::optional<std::string> windowsSystemDirectory() {
  wchar_t buffer[1024];
  const UINT length = GetSystemDirectoryW(buffer, 1024);
  // On success the length excludes the terminator, so 1023 is the longest that fits. A larger
  // result is the size needed, with the buffer not filled; 0 is a failure.
  if (length < 1 || length > 1023) return std::nullopt;
  std::string directory = utf8(buffer, static_cast<int>(length));
  if (directory.empty() || !isAbsoluteWindowsPath(directory)) return std::nullopt;
  return directory;
}

// Gives all the functions or nothing. The libraries are not freed, so the pointers stay usable
// after this returns.
std::optional<WintrustBindings> loadWintrustBindings(const std::string& systemDirectory) {
  try {
    WintrustBindings b;
    HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
    if (!kernel32) return std::nullopt;
    b.getCurrentProcess = resolve<WintrustBindings::GetCurrentProcessFn>(kernel32, "GetCurrentProcess");
    b.enumProcessModules = resolve<WintrustBindings::EnumProcessModulesFn>(kernel32, "K32EnumProcessModules");
    b.getModuleFileName = resolve<WintrustBindings::GetModuleFileNameWFn>(kernel32, "GetModuleFileNameW");
    // The full path in the system directory only: never a wintrust.dll from the executable's
    // folder or the current one.
    const std::wstring path = utf16(joinWindowsPath(systemDirectory, "wintrust.dll"));
    if (path.empty()) return std::nullopt;
    HMODULE wintrust = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Second try for systems that do not accept the search flag; dependencies are then looked for
    // first in the folder of the given path.
    if (!wintrust) wintrust = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!wintrust) return std::nullopt;
    b.winVerifyTrust = resolve<WintrustBindings::WinVerifyTrustFn>(wintrust, "WinVerifyTrust");
    b.provDataFromStateData = resolve<WintrustBindings::ProvDataFromStateDataFn>(wintrust, "WTHelperProvDataFromStateData");
    b.provSignerFromChain = resolve<WintrustBindings::ProvSignerFromChainFn>(wintrust, "WTHelperGetProvSignerFromChain");
    b.provCertFromChain = resolve<WintrustBindings::ProvCertFromChainFn>(wintrust, "WTHelperGetProvCertFromChain");
    if (!b.getCurrentProcess || !b.enumProcessModules || !b.getModuleFileName || !b.winVerifyTrust ||
        !b.provDataFromStateData || !b.provSignerFromChain || !b.provCertFromChain) {
      return std::nullopt;
    }
    return b;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> WintrustBindings::loadedModulePaths() const {
  std::vector<HMODULE> modules(1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    DWORD needed = 0;
    if (!enumProcessModules(getCurrentProcess(), modules.data(), bytes, &needed)) return std::nullopt;
    // The list was cut short. With 8-byte handles the first try offers 8192 bytes; if 9600 are
    // needed, the next has room for 1200 + 64 = 1264 modules. The spare 64 allow for modules
    // loaded between the calls.
    if (needed > bytes) {
      modules.resize(needed / sizeof(HMODULE) + 64);
      continue;
    }
    std::vector<std::string> paths;
    std::wstring buffer(kModuleNameUnits, L'\0');
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
      const DWORD length = getModuleFileName(modules[i], buffer.data(), kModuleNameUnits);
      // A cut-off name returns the full buffer size, hence the upper limit. One unreadable name
      // fails the whole list, since otherwise a module would go unexamined.
      if (length < 1 || length > kModuleNameUnits - 1) return std::nullopt;
      paths.push_back(utf8(buffer.data(), static_cast<int>(length)));
    }
    if (paths.empty()) return std::nullopt;
    return paths;
  }
  return std::nullopt;
}

bool WintrustBindings::systemModulesTrusted(const std::string& systemDirectory) const {
  try {
    // The qualifier selects the free function; the unqualified name would find this member. An
    // exception counts as not trusted.
    return win32::systemModulesTrusted(loadedModulePaths(), systemDirectory);
  } catch (...) {
    return false;
  }
}

DraviSignatureCheckResult verifyFileTrust(const WintrustBindings& bindings, const std::string& path, const std::string& pin) {
  // The path and the structures below are declared before Release, so they are still alive when
  // its destructor calls WinVerifyTrust again.
  const std::wstring widePath = utf16(path);
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = widePath.c_str();
  file.hFile = nullptr;
  file.pgKnownSubject = nullptr;
  SignatureSettings settings{};
  settings.cbStruct = sizeof settings;
  settings.dwIndex = 0;
  // Verifies just the signature at dwIndex, the first one, and asks for the number of secondary
  // signatures.
  settings.dwFlags = kVerifySpecific | kGetSecondaryCount;
  settings.cSecondarySigs = 0;
  settings.dwVerifiedSigIndex = 0;
  settings.pCryptoPolicy = nullptr;
  TrustData trust{};
  // The size covers the appended pointer; it is how WinVerifyTrust learns that the settings are
  // present.
  trust.data.cbStruct = sizeof trust;
  trust.data.pPolicyCallbackData = nullptr;
  trust.data.pSIPClientData = nullptr;
  trust.data.dwUIChoice = WTD_UI_NONE;
  trust.data.fdwRevocationChecks = WTD_REVOKE_NONE;  // never online
  trust.data.dwUnionChoice = WTD_CHOICE_FILE;
  trust.data.pFile = &file;
  // Keeps the state in hWVTStateData for the helper functions, which is why a closing call must
  // follow.
  trust.data.dwStateAction = WTD_STATEACTION_VERIFY;
  trust.data.hWVTStateData = nullptr;
  trust.data.pwszURLReference = nullptr;
  trust.data.dwProvFlags = 0;
  trust.data.dwUIContext = 0;
  trust.signatureSettings = &settings;
  HWND window = static_cast<HWND>(INVALID_HANDLE_VALUE);

  // Made unsigned so that error codes keep their usual form, such as 0x800B0100, instead of a
  // negative number.
  const uint32_t code = static_cast<uint32_t>(bindings.winVerifyTrust(window, &action, &trust));
  // The verification's state is released whatever the evaluation does, also when it throws.
  struct Release {
    const WintrustBindings& bindings;
    HWND window;
    GUID* action;
    TrustData* trust;
    ~Release() {
      trust->data.dwStateAction = WTD_STATEACTION_CLOSE;
      bindings.winVerifyTrust(window, action, trust);
    }
  } release{bindings, window, &action, &trust};

  // Shared by the two callbacks: providerData sets it and signerCertificate needs it, so without
  // an earlier providerData call the latter answers nullopt.
  CRYPT_PROVIDER_DATA* provider = nullptr;
  TrustEvaluationInput input;
  // The count and index below were written into settings by WinVerifyTrust, so they can only be
  // read after the call.
  input.code = code;
  input.secondarySignatureCount = settings.cSecondarySigs;
  input.verifiedSignatureIndex = settings.dwVerifiedSigIndex;
  input.providerData = [&]() -> std::optional<ProviderDataRecord> {
    provider = bindings.provDataFromStateData(trust.data.hWVTStateData);
    if (!provider) return std::nullopt;
    ProviderDataRecord record;
    record.structSize = provider->cbStruct;
    // Nothing past the size field is read unless the size says it is there.
    if (record.structSize >= kProviderDataMinimumBytes) {
      record.belongsToThisCall = provider->pWintrustData == &trust.data;
      if (provider->padwTrustStepErrors) {
        // Copies no more than the entries up to kFinalStepLast; a shorter array gives a shorter
        // list.
        const DWORD kept = std::min<DWORD>(provider->cdwTrustStepErrors, kFinalStepLast + 1);
        record.stepErrors.emplace(provider->padwTrustStepErrors, provider->padwTrustStepErrors + kept);
      }
      record.signerCount = provider->csSigners;
    }
    return record;
  };
  input.signerCertificate = [&]() -> std::optional<SignerCertificateRecord> {
    if (!provider) return std::nullopt;
    // Takes the first signer itself, not a countersigner; certificate 0 of its chain is the
    // signer's own.
    CRYPT_PROVIDER_SGNR* signer = bindings.provSignerFromChain(provider, 0, FALSE, 0);
    if (!signer) return std::nullopt;
    CRYPT_PROVIDER_CERT* certificate = bindings.provCertFromChain(signer, 0);
    if (!certificate) return std::nullopt;
    SignerCertificateRecord record;
    record.structSize = certificate->cbStruct;
    if (record.structSize >= kProviderCertMinimumBytes && certificate->pCert) {
      record.hasContext = true;
      const CERT_CONTEXT* context = certificate->pCert;
      if (context->pbCertEncoded && context->cbCertEncoded > 0 && context->cbCertEncoded <= kEncodedCertificateLimit) {
        // Copies the bytes, because the context belongs to the state that Release closes. An empty
        // or oversized certificate leaves encoded unset.
        record.encoded.emplace(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
      }
    }
    return record;
  };
  // The result is built before Release runs, so the callbacks still see open state. They capture
  // locals by reference and must not be called after this returns.
  return evaluateTrustResult(input, pin);
}

DraviSignatureCheckResult runAuthenticodeCheck(const std::string& path, const std::string& systemDirectory,
                                               const std::string& pin) {
  std::optional<WintrustBindings> bindings = loadWintrustBindings(systemDirectory);
  if (!bindings) return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable("wintrust_load_failed"));
  // Runs after loading, so the examined list includes wintrust.dll itself.
  if (!bindings->systemModulesTrusted(systemDirectory)) {
    return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable("wintrust_module_untrusted"));
  }
  return verifyFileTrust(*bindings, path, normalizedSignerPin(pin));
}

}  // namespace kq::win32
