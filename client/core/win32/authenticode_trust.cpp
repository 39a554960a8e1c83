/*
 * Turns a WinVerifyTrust code and the provider data behind it into one verdict, and holds the
 * Windows path rules that decide whether loaded modules come from the system directory. The
 * evaluation takes the code first, asks for the provider data when the code leaves the question
 * open, then goes through record layout, final step errors, signer counts and at last the pin or
 * CA mode. It returns at the first stage that fails, so counts and thumbprint in the result are
 * filled just as far as it got. Everything works on plain records and UTF-8 strings, with no
 * Windows call here.
 */
#include "client/core/win32/authenticode_trust.h"

#include <cstdio>

#include "client/foundation/text/strings.h"

namespace kq::win32 {
namespace {

std::string hexCode(uint32_t code) {
  // Ten characters and the terminator: "0x" and eight digits, so 0x800B0109 becomes "0x800b0109".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Every input gives a failing verdict, zero included, so the caller must keep a success code away
// from here.
DraviSignatureVerdict trustCodeFailure(uint32_t code) {
  switch (code) {
    case 0x80090008: return DraviSignatureVerdict::rejected("incompatible");        // NTE_BAD_ALGID
    case 0x8009200D: return DraviSignatureVerdict::rejected("hash_mismatch");       // CRYPT_E_BAD_MSG
    case kTrustBadDigest: return DraviSignatureVerdict::rejected("hash_mismatch");
    case 0x80092010: return DraviSignatureVerdict::rejected("revoked");             // CRYPT_E_REVOKED
    case 0x800B010C: return DraviSignatureVerdict::rejected("revoked");             // CERT_E_REVOKED
    case 0x80092026: return DraviSignatureVerdict::unverifiable("wintrust_policy_0x80092026");  // security settings
    case 0x800B0001: return DraviSignatureVerdict::rejected("unsupported_format");  // TRUST_E_PROVIDER_UNKNOWN
    case 0x800B0003: return DraviSignatureVerdict::rejected("unsupported_format");  // TRUST_E_SUBJECT_FORM_UNKNOWN
    case kTrustSubjectNotTrusted: return DraviSignatureVerdict::rejected("not_trusted");
    case 0x800B0111: return DraviSignatureVerdict::rejected("not_trusted");         // TRUST_E_EXPLICIT_DISTRUST
    case kTrustNoSignature: return DraviSignatureVerdict::rejected("not_signed");
    default: break;
  }
  // Win32 errors wrapped in an HRESULT carry 0x8007 in the upper half: 0x800704C7 has the lower
  // half 0x04C7, which gives "wintrust_win32_1223". Such an error says nothing about the signature
  // itself, hence unverifiable and not rejected.
  if ((code >> 16) == 0x8007) return DraviSignatureVerdict::unverifiable("wintrust_win32_" + std::to_string(code & 0xFFFF));
  return DraviSignatureVerdict::rejected("wintrust_" + hexCode(code));
}

// A step error gets no tolerance: with the tolerated code 0x800B0109 and a step error 0x80096010
// the verdict is "hash_mismatch", and the pin is not consulted.
std::optional<DraviSignatureVerdict> trustStepFailure(uint32_t code, const std::vector<uint32_t>& finalStepErrors) {
  for (uint32_t error : finalStepErrors) {
    if (error != 0) return trustCodeFailure(error);
  }
  // Without a step error to explain it, this code does not show that the file is bad, so it is
  // unverifiable; the same value found as a step error is a "not_trusted" rejection.
  if (code == kTrustSubjectNotTrusted) return DraviSignatureVerdict::unverifiable("wintrust_policy_0x800b0004");
  return std::nullopt;
}

// Tolerated means that the evaluation goes on, not that the file passes. Revocation itself
// (0x800B010C) is absent from the list and fails at once, while a revocation check that could not
// be made is tolerated.
bool toleratedChainCode(uint32_t code) {
  switch (code) {
    case kTrustUntrustedRoot:  // CERT_E_UNTRUSTEDROOT
    case 0x800B010A:           // CERT_E_CHAINING
    case kTrustExpired:        // CERT_E_EXPIRED
    case 0x800B010D:           // CERT_E_UNTRUSTEDTESTROOT
    case 0x800B0112:           // CERT_E_UNTRUSTEDCA
    case 0x800B010E:           // CERT_E_REVOCATION_FAILURE
    case 0x80092012:           // CRYPT_E_NO_REVOCATION_CHECK
    case 0x80092013:           // CRYPT_E_REVOCATION_OFFLINE
      return true;
    default:
      return false;
  }
}

DraviSignatureCheckResult evaluateTrustResult(const TrustEvaluationInput& input, const std::string& pin) {
  DraviSignatureCheckResult result;
  const uint32_t code = input.code;
  result.trustCode = code;
  // "Subject not trusted" goes on although it is not tolerated, because its cause lies in the step
  // errors. trustStepFailure ends it in either case, so below that call the code is 0 or a
  // tolerated one.
  if (code != 0 && !toleratedChainCode(code) && code != kTrustSubjectNotTrusted) {
    result.verdict = trustCodeFailure(code);
    return result;
  }
  // A lookup that was not set counts as no data; calling an empty std::function would throw.
  const std::optional<ProviderDataRecord> provider = input.providerData ? input.providerData() : std::nullopt;
  if (!provider) {
    result.verdict = DraviSignatureVerdict::unverifiable("wintrust_provider_data_unavailable");
    return result;
  }
  // The copy of the final steps below relies on this test: index 33 must exist, so 34 entries are
  // the minimum and 33 are refused.
  if (provider->structSize < kProviderDataMinimumBytes || !provider->belongsToThisCall || !provider->stepErrors ||
      provider->stepErrors->size() <= kFinalStepLast) {
    result.verdict = DraviSignatureVerdict::unverifiable("wintrust_provider_layout");
    return result;
  }
  // Stored before the remaining stages, so a later rejection can still be logged with its counts.
  result.signerCount = provider->signerCount;
  result.secondarySignatureCount = input.secondarySignatureCount;
  const std::vector<uint32_t> finalSteps(provider->stepErrors->begin() + kFinalStepFirst,
                                         provider->stepErrors->begin() + kFinalStepLast + 1);
  if (std::optional<DraviSignatureVerdict> failure = trustStepFailure(code, finalSteps)) {
    result.verdict = *failure;
    return result;
  }
  // The thumbprint is taken from signer 0 alone and could not speak for a second signer or
  // signature. A signer count of zero ends here too, under the same word.
  if (provider->signerCount != 1 || input.secondarySignatureCount != 0 || input.verifiedSignatureIndex != 0) {
    result.verdict = DraviSignatureVerdict::rejected("multiple_signatures");
    return result;
  }
  if (pin.empty()) {
    // The chain codes left here are the tolerated ones: in CA-trust mode they are not good enough.
    result.verdict = code == 0 ? DraviSignatureVerdict::ok() : DraviSignatureVerdict::rejected("ca_untrusted");
    return result;
  }
  // CA-trust mode has returned by now, so the certificate is looked up for a pin alone.
  const std::optional<SignerCertificateRecord> certificate =
      input.signerCertificate ? input.signerCertificate() : std::nullopt;
  if (!certificate || certificate->structSize < kProviderCertMinimumBytes || !certificate->hasContext) {
    result.verdict = DraviSignatureVerdict::rejected("signer_missing");
    return result;
  }
  if (!certificate->encoded || certificate->encoded->empty() || certificate->encoded->size() > kEncodedCertificateLimit) {
    result.verdict = DraviSignatureVerdict::unverifiable("wintrust_provider_layout");
    return result;
  }
  const std::string thumbprint = sha1UpperHex(*certificate->encoded);
  // Kept before the comparison, so that a mismatch still names the signer that was found.
  result.signerThumbprint = thumbprint;
  // The comparison is exact: a pin in lower case or with spaces around it would not match.
  result.verdict = thumbprint == pin ? DraviSignatureVerdict::ok() : DraviSignatureVerdict::rejected("thumbprint_mismatch");
  return result;
}

// The result is a key for comparing folders. Inner separators stay as they are, so "C:/Windows"
// and "C:\Windows" give different keys. Trimming stops at three characters to keep "C:\" whole.
std::string normalizeModuleDirectory(std::string_view directory) {
  if (directory.substr(0, 4) == "\\\\?\\") directory.remove_prefix(4);
  while (directory.size() > 3 && isSeparator(directory.back())) directory.remove_suffix(1);
  return toLowerAscii(directory);
}

std::string windowsFileName(std::string_view path) {
  // The colon ends a folder part as well, so "C:x.dll" gives "x.dll". A path that ends in a
  // separator gives an empty name.
  const size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string windowsParentDirectory(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  // Without a separator there is no parent to name, not even for "C:x.dll".
  if (cut == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, cut);
  // "C:\x.dll" lies in "C:\", not in "C:" (the current folder of drive C).
  if (parent.size() == 2 && parent[1] == ':') return std::string(path.substr(0, cut + 1));
  return std::string(parent);
}

std::string joinWindowsPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out(directory);
  if (!isSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

bool isAbsoluteWindowsPath(std::string_view path) {
  // Tested before the UNC form, which would take "?" for a server name and so accept the bare
  // prefix "\\?\".
  if (path.substr(0, 4) == "\\\\?\\") return path.size() > 4;
  if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1])) return !isSeparator(path[2]);
  // The length test comes first, so the index reads here and in the return stay inside the path.
  // "C:Windows" fails at its third character.
  const bool driveLetter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return driveLetter && path[1] == ':' && isSeparator(path[2]);
}

// One listed module from another folder is enough to refuse, even when the system's copy is loaded
// as well. An exception on the way, such as a failed allocation, also counts as a refusal.
bool systemModulesTrusted(const std::optional<std::vector<std::string>>& modulePaths, std::string_view systemDirectory) {
  if (!modulePaths) return false;
  try {
    const std::string expected = normalizeModuleDirectory(systemDirectory);
    bool wintrust = false;
    bool crypt32 = false;
    for (const std::string& path : *modulePaths) {
      const std::string name = toLowerAscii(windowsFileName(path));
      // msasn1 is held to the folder rule when it is loaded, but the return below does not ask for
      // it.
      if (name != "wintrust.dll" && name != "crypt32.dll" && name != "msasn1.dll") continue;
      if (normalizeModuleDirectory(windowsParentDirectory(path)) != expected) return false;
      wintrust = wintrust || name == "wintrust.dll";
      crypt32 = crypt32 || name == "crypt32.dll";
    }
    return wintrust && crypt32;
  } catch (...) {
    return false;
  }
}

}  // namespace kq::win32
