#pragma once
// What the signature gate of the core library answers: the verdict the load acts on, and the
// check's whole result as the gate line reports it. Plain records without Qt, shared by the Linux
// check and the Windows slice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/foundation/records/core_records.h"

namespace kq {

struct DraviSignatureVerdict {
  bool verified = false;
  std::optional<NativeCoreLoadFailure> failure;  // none when verified

  static DraviSignatureVerdict ok() { return {true, std::nullopt}; }
  // The file is not acceptable / no verdict could be reached; the detail is sanitised.
  static DraviSignatureVerdict rejected(const std::string& detail);
  static DraviSignatureVerdict unverifiable(const std::string& detail);
};

struct DraviSignatureCheckResult {
  DraviSignatureVerdict verdict;
  std::optional<uint32_t> trustCode;              // the platform's trust result, none when never reached
  std::optional<std::string> signerThumbprint;    // 40 upper-case hexadecimal digits
  std::optional<uint32_t> signerCount;
  std::optional<uint32_t> secondarySignatureCount;

  // A result that carries nothing but its verdict (the check stopped before the trust call).
  static DraviSignatureCheckResult of(DraviSignatureVerdict verdict) {
    DraviSignatureCheckResult result;
    result.verdict = std::move(verdict);
    return result;
  }
  // "none", or "0x" and the code as 8 lower-case hexadecimal digits.
  std::string wvtCodeText() const;
};

// The pinned thumbprint as the gate compares it: trimmed and upper-cased. Empty means warn-only.
std::string normalizedSignerPin(std::string_view pin);

// Upper-case hexadecimal of bytes, as thumbprints are written.
std::string upperHex(std::string_view bytes);

}  // namespace kq
