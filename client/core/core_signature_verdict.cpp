/*
 * Builds the failing verdicts, whose detail goes through the sanitiser first, and spells trust
 * codes, pins and digests the one way the gate compares and logs them.
 */
#include "client/core/core_signature_verdict.h"

#include <cstdio>

#include "client/core/core_load_failure.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

DraviSignatureVerdict DraviSignatureVerdict::rejected(const std::string& detail) {
  return {false, NativeCoreLoadFailure{NativeCoreLoadStage::signatureRejected, sanitizeLoadFailureDetail(detail)}};
}

DraviSignatureVerdict DraviSignatureVerdict::unverifiable(const std::string& detail) {
  return {false, NativeCoreLoadFailure{NativeCoreLoadStage::signatureUnverifiable, sanitizeLoadFailureDetail(detail)}};
}

std::string DraviSignatureCheckResult::wvtCodeText() const {
  if (!trustCode) return "none";
  // "0x", 8 digits and the closing null fill the 11 bytes exactly; a code of 31 prints as
  // "0x0000001f".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(*trustCode));
  return text;
}

// A pin of nothing but blanks becomes empty.
std::string normalizedSignerPin(std::string_view pin) { return toUpperAscii(trimmed(pin)); }

std::string upperHex(std::string_view bytes) {
  return toUpperAscii(hexEncode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

}  // namespace kq
