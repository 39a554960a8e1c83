// The Windows gate's decisions over records made by hand, as the Win32 side reads them from
// WinVerifyTrust's provider data.
#include "client/core/win32/authenticode_trust.h"

#include <gtest/gtest.h>

#include "client/core/core_load_failure.h"

namespace kq::win32 {
namespace {

// Yields the same text the loader writes to its log, so rows compare whole reasons such as
// "core_signature_rejected:revoked".
std::string reasonOf(const DraviSignatureVerdict& verdict) {
  return verdict.failure ? loadFailureReasonText(*verdict.failure) : std::string("ok");
}

// Provider data that passes every layout check: one signer, the final steps all clear.
ProviderDataRecord goodProvider(uint32_t signers = 1) {
  ProviderDataRecord record;
  record.structSize = kProviderDataMinimumBytes;
  record.belongsToThisCall = true;
  // 38 entries reach past index 33, so the layout check passes and a row can also place an error
  // behind the final steps.
  record.stepErrors = std::vector<uint32_t>(38, 0);
  record.signerCount = signers;
  return record;
}

// The bytes are hashed and not parsed by the evaluation, so plain text serves as well as a real
// certificate.
SignerCertificateRecord certificate(const std::string& der) {
  SignerCertificateRecord record;
  record.structSize = kProviderCertMinimumBytes;
  record.hasContext = true;
  record.encoded = der;
  return record;
}

// The pin is computed from this text, so changing it changes both sides of the comparison
// together.
const std::string kSignerDer = "a signer certificate's DER bytes";

// Covers the table and both fallbacks behind it.
TEST(AuthenticodeTrust, TrustCodesMapToTheirVerdictWords) {
  struct Row {
    uint32_t code;
    std::string reason;
  };
  // 0x80070002 and 0x800704C7 take the Win32 fallback, which prints the lower half in decimal.
  // 0x00000001 and 0x800B0109 take the last one. The untrusted root gets a general word here
  // because evaluateTrustResult lets that code pass before it would ask this function.
  for (const Row& row : std::vector<Row>{
           {0x80090008, "core_signature_rejected:incompatible"},
           {0x8009200D, "core_signature_rejected:hash_mismatch"},
           {0x80096010, "core_signature_rejected:hash_mismatch"},
           {0x80092010, "core_signature_rejected:revoked"},
           {0x800B010C, "core_signature_rejected:revoked"},
           {0x80092026, "core_signature_unverifiable:wintrust_policy_0x80092026"},
           {0x800B0001, "core_signature_rejected:unsupported_format"},
           {0x800B0003, "core_signature_rejected:unsupported_format"},
           {0x800B0004, "core_signature_rejected:not_trusted"},
           {0x800B0111, "core_signature_rejected:not_trusted"},
           {0x800B0100, "core_signature_rejected:not_signed"},
           {0x80070002, "core_signature_unverifiable:wintrust_win32_2"},
           {0x800704C7, "core_signature_unverifiable:wintrust_win32_1223"},
           {0x00000001, "core_signature_rejected:wintrust_0x00000001"},
           {0x800B0109, "core_signature_rejected:wintrust_0x800b0109"},
       }) {
    // The trace shows the code in decimal: 0x80090008 appears as 2148073480.
    SCOPED_TRACE(row.code);
    DraviSignatureVerdict verdict = trustCodeFailure(row.code);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(reasonOf(verdict), row.reason);
  }
}

// The rows follow the order of the stages in evaluateTrustResult, and most of them spoil one thing
// in otherwise good records, so the reason shows which stage stopped the evaluation.
TEST(AuthenticodeTrust, EvaluationFollowsCodeLayoutStepsSignersAndPin) {
  // Computed with the function the evaluation uses, so this test covers the comparison and not the
  // digest against a known value.
  const std::string pin = sha1UpperHex(kSignerDer);
  struct Row {
    std::string name;
    uint32_t code;
    std::optional<ProviderDataRecord> provider;
    std::optional<SignerCertificateRecord> signer;
    uint32_t secondary;
    std::string pin;
    std::string reason;
    bool thumbprint;  // the result names the signer
  };
  auto badSize = goodProvider();
  // 128 bytes, below the 136 that must be covered.
  badSize.structSize = kProviderDataMinimumBytes - 8;
  auto foreign = goodProvider();
  foreign.belongsToThisCall = false;
  auto shortSteps = goodProvider();
  // The boundary case: 33 entries end at index 32, one short of the last final step.
  shortSteps.stepErrors = std::vector<uint32_t>(33, 0);
  auto noSteps = goodProvider();
  // Stands for a platform record without a step array, which differs from an array of zeros.
  noSteps.stepErrors.reset();
  // Index 32 lies within the final steps 30 to 33, so its error must decide although the row's
  // code is the tolerated untrusted root. If index 34 were read in its place, the reason would be
  // "wintrust_0x800b0109".
  auto failedStep = goodProvider();
  (*failedStep.stepErrors)[32] = 0x80096010;
  (*failedStep.stepErrors)[34] = 0x800B0109;  // past the final signature step: not read
  auto smallCert = certificate(kSignerDer);
  // Below the minimum of 16. A certificate record that is too small reads as a missing signer,
  // whereas provider data that is too small reads as a layout failure.
  smallCert.structSize = 8;
  auto noContext = certificate(kSignerDer);
  noContext.hasContext = false;
  // The bytes are present but empty, which must give the layout verdict and not "signer_missing".
  auto noBytes = certificate("");
  // Used by the last row, which adds a leading space and sends it through normalizedSignerPin. The
  // evaluation expects that normal form and would report a mismatch for the raw text.
  auto lower = pin;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Two of the CA-mode rows carry no signer record, which shows that this mode works without one.
  // The thumbprint is expected for "another signer" too, because it is stored before it is
  // compared.
  const std::vector<Row> rows = {
      {"valid and pinned", 0, goodProvider(), certificate(kSignerDer), 0, pin, "ok", true},
      {"untrusted root, pinned", kTrustUntrustedRoot, goodProvider(), certificate(kSignerDer), 0, pin, "ok", true},
      {"untrusted root, CA mode", kTrustUntrustedRoot, goodProvider(), certificate(kSignerDer), 0, "",
       "core_signature_rejected:ca_untrusted", false},
      {"expired, CA mode", kTrustExpired, goodProvider(), std::nullopt, 0, "", "core_signature_rejected:ca_untrusted", false},
      {"valid, CA mode", 0, goodProvider(), std::nullopt, 0, "", "ok", false},
      {"unsigned", kTrustNoSignature, std::nullopt, std::nullopt, 0, pin, "core_signature_rejected:not_signed", false},
      {"no provider data", 0, std::nullopt, std::nullopt, 0, pin,
       "core_signature_unverifiable:wintrust_provider_data_unavailable", false},
      {"provider data too small", 0, badSize, certificate(kSignerDer), 0, pin,
       "core_signature_unverifiable:wintrust_provider_layout", false},
      {"provider data of another call", 0, foreign, certificate(kSignerDer), 0, pin,
       "core_signature_unverifiable:wintrust_provider_layout", false},
      {"step errors too short", 0, shortSteps, certificate(kSignerDer), 0, pin,
       "core_signature_unverifiable:wintrust_provider_layout", false},
      {"no step errors", 0, noSteps, certificate(kSignerDer), 0, pin,
       "core_signature_unverifiable:wintrust_provider_layout", false},
      {"a final step failed", kTrustUntrustedRoot, failedStep, certificate(kSignerDer), 0, pin,
       "core_signature_rejected:hash_mismatch", false},
      {"subject not trusted without a step error", kTrustSubjectNotTrusted, goodProvider(), certificate(kSignerDer), 0,
       pin, "core_signature_unverifiable:wintrust_policy_0x800b0004", false},
      {"a nested signature", 0, goodProvider(), certificate(kSignerDer), 1, pin,
       "core_signature_rejected:multiple_signatures", false},
      {"two signers", 0, goodProvider(2), certificate(kSignerDer), 0, pin, "core_signature_rejected:multiple_signatures",
       false},
      {"no signer", 0, goodProvider(), std::nullopt, 0, pin, "core_signature_rejected:signer_missing", false},
      {"signer record too small", 0, goodProvider(), smallCert, 0, pin, "core_signature_rejected:signer_missing", false},
      {"signer without context", 0, goodProvider(), noContext, 0, pin, "core_signature_rejected:signer_missing", false},
      {"signer without bytes", 0, goodProvider(), noBytes, 0, pin, "core_signature_unverifiable:wintrust_provider_layout",
       false},
      {"another signer", kTrustUntrustedRoot, goodProvider(), certificate("another certificate"), 0, pin,
       "core_signature_rejected:thumbprint_mismatch", true},
      {"a pin in lower case as configured", 0, goodProvider(), certificate(kSignerDer), 0, normalizedSignerPin(" " + lower),
       "ok", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted anew for each row, as the last expectation is about one evaluation.
    int providerReads = 0;
    TrustEvaluationInput input;
    input.code = row.code;
    // The lookups capture the row and the counter by reference, which holds because the input does
    // not outlive this loop pass.
    input.providerData = [&] {
      ++providerReads;
      return row.provider;
    };
    input.signerCertificate = [&] { return row.signer; };
    input.secondarySignatureCount = row.secondary;
    DraviSignatureCheckResult result = evaluateTrustResult(input, row.pin);
    EXPECT_EQ(reasonOf(result.verdict), row.reason);
    // The flag and the reason are separate fields of the verdict; this ties them together in both
    // directions.
    EXPECT_EQ(result.verdict.verified, row.reason == "ok");
    // The code must survive on each path, early refusals included, since the log line prints it.
    EXPECT_EQ(result.trustCode, row.code);
    EXPECT_EQ(result.signerThumbprint.has_value(), row.thumbprint);
    if (row.thumbprint) {
      // SHA-1 gives 20 bytes, hence 40 hexadecimal digits.
      EXPECT_EQ(result.signerThumbprint->size(), 40u);
    }
    // A code that settles the verdict by itself is never followed by a provider data lookup.
    EXPECT_EQ(providerReads, row.code == kTrustNoSignature ? 0 : 1);
  }
}

// Two signers and three secondary signatures are refused as "multiple_signatures", yet both counts
// must be there, since they are stored before that check.
TEST(AuthenticodeTrust, TheResultCarriesTheCountsOnceTheProviderDataIsSound) {
  TrustEvaluationInput input;
  input.code = 0;
  // No certificate lookup is set: the evaluation ends at the counts, before it would need one.
  input.providerData = [] { return std::optional(goodProvider(2)); };
  input.secondarySignatureCount = 3;
  DraviSignatureCheckResult counted = evaluateTrustResult(input, "");
  EXPECT_EQ(counted.signerCount, 2u);
  EXPECT_EQ(counted.secondarySignatureCount, 3u);
  EXPECT_EQ(counted.wvtCodeText(), "0x00000000");

  // The same input with another code: the lookup could still supply counts, but "no signature"
  // settles the verdict first and leaves them empty.
  input.code = kTrustNoSignature;
  DraviSignatureCheckResult unsignedFile = evaluateTrustResult(input, "");
  EXPECT_EQ(unsignedFile.wvtCodeText(), "0x800b0100");
  EXPECT_FALSE(unsignedFile.signerCount);
  EXPECT_FALSE(unsignedFile.secondarySignatureCount);
  // A check that got no code at all must not look like the success code 0x00000000.
  EXPECT_EQ(DraviSignatureCheckResult{}.wvtCodeText(), "none");
}

TEST(AuthenticodeTrust, ModuleFoldersCompareWithoutPrefixTrailingSeparatorsOrCase) {
  EXPECT_EQ(normalizeModuleDirectory("\\\\?\\C:\\Windows\\System32\\"), "c:\\windows\\system32");
  // Both kinds of separator are trimmed at the end, more than one if need be.
  EXPECT_EQ(normalizeModuleDirectory("C:\\Windows\\System32//"), "c:\\windows\\system32");
  // The root keeps its separator, because "C:" would mean the current folder of that drive.
  EXPECT_EQ(normalizeModuleDirectory("C:\\"), "c:\\");
  EXPECT_EQ(windowsFileName("C:\\Windows\\System32\\WinTrust.DLL"), "WinTrust.DLL");
  EXPECT_EQ(windowsParentDirectory("C:\\Windows\\System32\\wintrust.dll"), "C:\\Windows\\System32");
  EXPECT_EQ(windowsParentDirectory("C:\\wintrust.dll"), "C:\\");
  EXPECT_EQ(joinWindowsPath("C:\\Windows\\System32", "wintrust.dll"), "C:\\Windows\\System32\\wintrust.dll");
  EXPECT_EQ(joinWindowsPath("C:\\Windows\\System32\\", "wintrust.dll"), "C:\\Windows\\System32\\wintrust.dll");
  for (const char* path : {"C:\\Windows\\System32", "c:/windows", "\\\\server\\share", "\\\\?\\C:\\Windows"}) {
    EXPECT_TRUE(isAbsoluteWindowsPath(path)) << path;
  }
  // "C:Windows" depends on the current folder of drive C and "\Windows" on the current drive; "\\"
  // and "\\?\" are prefixes with nothing behind them.
  for (const char* path : {"", "C:", "C:Windows", "Windows\\System32", "\\Windows", "\\\\", "\\\\?\\"}) {
    EXPECT_FALSE(isAbsoluteWindowsPath(path)) << path;
  }

  // The prefix and the trailing separator are deliberate: the trusted rows pass just when both
  // sides are normalised before they are compared.
  const std::string system = "\\\\?\\C:\\Windows\\System32\\";
  struct Row {
    std::string name;
    std::optional<std::vector<std::string>> modules;
    bool trusted;
  };
  // The modules differ in case from the system folder and from the names looked for. The row with
  // "D:\planted" has good copies of the two required modules, so the foreign msasn1 alone makes it
  // fail.
  const std::vector<Row> rows = {
      {"both from the system folder",
       std::vector<std::string>{"C:\\app\\bramo.exe", "C:\\WINDOWS\\system32\\WINTRUST.dll", "C:\\Windows\\System32\\crypt32.dll",
                                "C:\\Windows\\System32\\msasn1.dll"},
       true},
      {"msasn1 not loaded", std::vector<std::string>{"C:\\Windows\\System32\\wintrust.dll", "C:\\Windows\\System32\\crypt32.dll"},
       true},
      {"wintrust beside the executable",
       std::vector<std::string>{"C:\\app\\wintrust.dll", "C:\\Windows\\System32\\crypt32.dll"}, false},
      {"msasn1 from elsewhere",
       std::vector<std::string>{"C:\\Windows\\System32\\wintrust.dll", "C:\\Windows\\System32\\crypt32.dll",
                                "D:\\planted\\MSASN1.DLL"},
       false},
      {"crypt32 not loaded", std::vector<std::string>{"C:\\Windows\\System32\\wintrust.dll"}, false},
      {"the module list unreadable", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(systemModulesTrusted(row.modules, system), row.trusted);
  }
}

}  // namespace
}  // namespace kq::win32
