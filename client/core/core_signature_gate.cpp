/*
 * Selects at build time which signature check guards the core library: an adapter around the
 * Authenticode check on Windows, CoreSignatureVerifier elsewhere.
 */
#include "client/core/core_signature_gate.h"

#ifdef _WIN32
#include "client/core/win32/authenticode_check.h"
#include "client/core/win32/authenticode_trust.h"
#else
#include "client/core/core_signature_verifier.h"
#endif

namespace kq {

#ifdef _WIN32
namespace {

class AuthenticodeSignatureGate final : public CoreSignatureGate {
 public:
  DraviSignatureCheckResult check(const std::filesystem::path& library, const std::string& pin) override {
    const std::optional<std::string> systemDirectory = win32::windowsSystemDirectory();
    // Without an absolute system directory the check does not run; the caller gets an unverifiable
    // verdict instead of an exception.
    if (!systemDirectory || !win32::isAbsoluteWindowsPath(*systemDirectory)) {
      return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable("system_directory_unavailable"));
    }
    // UTF-8 keeps characters outside the active code page; the bytes are copied because u8string
    // is a separate type.
    const std::u8string path = library.u8string();
    return win32::runAuthenticodeCheck(std::string(path.begin(), path.end()), *systemDirectory, pin);
  }
};

}  // namespace
#endif

std::shared_ptr<CoreSignatureGate> systemSignatureGate() {
#ifdef _WIN32
  return std::make_shared<AuthenticodeSignatureGate>();
#else
  return std::make_shared<CoreSignatureVerifier>();
#endif
}

}  // namespace kq
