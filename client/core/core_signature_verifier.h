#pragma once
// The Linux signature gate: "<library>.sig" beside the core library is a detached CMS signature
// (DER) over the library's bytes. The check proves the bytes are unchanged, that exactly one
// signer with no countersignature signed them, and then either that the signer is the pinned
// certificate (SHA-1 thumbprint of its DER) or, with no pin, that its chain ends in a trusted
// root. Expiry and an unknown root are tolerated when the signer is pinned, as the pin alone
// decides trust then. The check uses only a libcrypto loaded from the system library folders.
#include <filesystem>
#include <string>
#include <vector>

#include "client/core/core_signature_gate.h"

namespace kq {

struct CoreSignatureVerifierOptions {
  // PEM roots a chain may end in when no signer is pinned; empty: the system's roots.
  std::vector<std::string> trustedRootsPem;
};

class CoreSignatureVerifier final : public CoreSignatureGate {
 public:
  explicit CoreSignatureVerifier(CoreSignatureVerifierOptions options = {});
  DraviSignatureCheckResult check(const std::filesystem::path& library, const std::string& pin) override;

 private:
  CoreSignatureVerifierOptions options_;
};

// Full paths of the objects loaded in this process (dl_iterate_phdr), the main program excluded.
std::vector<std::filesystem::path> loadedModulePaths();
// The folders the system's own shared libraries live in (multiarch, lib64, lib; /usr and /).
std::vector<std::filesystem::path> systemLibraryDirectories();
// True when a libcrypto is loaded and every loaded libcrypto lies in one of `systemDirs`, both
// sides compared after resolving links.
bool systemModulesTrusted(const std::vector<std::filesystem::path>& modules,
                          const std::vector<std::filesystem::path>& systemDirs);

}  // namespace kq
