#pragma once
// The decisions of the Windows signature gate that need no Windows: how a WinVerifyTrust result
// and the provider data behind it become a verdict, how module folders are compared, and which
// modules must come from the system directory. The Win32 side (authenticode_check.h) reads the
// platform structures into the records below; tests build the records by hand.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/core_signature_verdict.h"

namespace kq::win32 {

// WinVerifyTrust results this gate distinguishes.
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;      // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004; // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;    // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kTrustExpired = 0x800B0101;          // CERT_E_EXPIRED
inline constexpr uint32_t kTrustBadDigest = 0x80096010;        // TRUST_E_BAD_DIGEST

// CRYPT_PROVIDER_DATA is trusted only when its size field covers everything up to and including
// the signer array (x86-64), and when its step error array reaches the final signature step.
inline constexpr uint32_t kProviderDataMinimumBytes = 136;
inline constexpr uint32_t kFinalStepFirst = 30;  // TRUSTERROR_STEP_FINAL_WVTINIT
inline constexpr uint32_t kFinalStepLast = 33;   // TRUSTERROR_STEP_FINAL_SIGPROV
// CRYPT_PROVIDER_CERT must at least hold its size field and its certificate context.
inline constexpr uint32_t kProviderCertMinimumBytes = 16;
inline constexpr size_t kEncodedCertificateLimit = 1'048'576;

// CRYPT_PROVIDER_DATA as read after the verify call. Fields past the size field are filled only
// when the size covers them; step errors only when the array is present.
struct ProviderDataRecord {
  uint32_t structSize = 0;
  bool belongsToThisCall = false;                 // its WINTRUST_DATA pointer is ours
  std::optional<std::vector<uint32_t>> stepErrors; // none: no array; else cdwTrustStepErrors entries
  uint32_t signerCount = 0;
};

// Certificate 0 of signer 0 (CRYPT_PROVIDER_CERT and its CERT_CONTEXT).
struct SignerCertificateRecord {
  uint32_t structSize = 0;
  bool hasContext = false;
  std::optional<std::string> encoded;  // pbCertEncoded / cbCertEncoded; none when absent
};

// What evaluateTrustResult reads, in the order it reads it. The lookups stand for
// WTHelperProvDataFromStateData and WTHelperGetProvSignerFromChain + WTHelperGetProvCertFromChain;
// each returns none when the platform gave none (a signer without certificate 0 included).
struct TrustEvaluationInput {
  uint32_t code = 0;  // the WinVerifyTrust result as an unsigned code
  std::function<std::optional<ProviderDataRecord>()> providerData;
  std::function<std::optional<SignerCertificateRecord>()> signerCertificate;
  uint32_t secondarySignatureCount = 0;  // WINTRUST_SIGNATURE_SETTINGS after the call
  uint32_t verifiedSignatureIndex = 0;
};

// The verdict a trust code stands for (the table of the gate's failure words).
DraviSignatureVerdict trustCodeFailure(uint32_t code);
// The first non-zero error of the final steps 30 to 33, else the bare "subject not trusted".
std::optional<DraviSignatureVerdict> trustStepFailure(uint32_t code, const std::vector<uint32_t>& finalStepErrors);
// Whether a code is a chain condition the gate tolerates (the pin or the CA mode decides then).
bool toleratedChainCode(uint32_t code);
// The whole evaluation; `pin` is trimmed and upper-cased, empty in CA-trust mode.
DraviSignatureCheckResult evaluateTrustResult(const TrustEvaluationInput& input, const std::string& pin);

// SHA-1 of bytes as upper-case hexadecimal (the certificate thumbprint).
std::string sha1UpperHex(std::string_view bytes);

// Windows path rules on UTF-8 text: "\\?\" dropped, trailing separators dropped (a root keeps its
// one), ASCII letters lower-cased.
std::string normalizeModuleDirectory(std::string_view directory);
std::string windowsFileName(std::string_view path);
std::string windowsParentDirectory(std::string_view path);
std::string joinWindowsPath(std::string_view directory, std::string_view name);
// A drive path ("C:\..."), a UNC path ("\\server\share") or one with the "\\?\" prefix.
bool isAbsoluteWindowsPath(std::string_view path);

// None: the module list could not be read. True only when wintrust.dll and crypt32.dll are loaded
// and every wintrust, crypt32 and msasn1 module comes from `systemDirectory`.
bool systemModulesTrusted(const std::optional<std::vector<std::string>>& modulePaths, std::string_view systemDirectory);

}  // namespace kq::win32
