/*
 * Turns the mismatches found after an apply into one error. prependWriteFailure puts a failed
 * write at the head of the list, and raiseVerifyMismatch joins such a list, logs it and throws.
 * Both treat an empty list as success, so a write failure alone, with nothing read back wrong,
 * raises nothing.
 */
#include "client/system_route/windows/windows_proxy_verify_text.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"

namespace kq {

std::vector<std::string> prependWriteFailure(std::vector<std::string> descriptions,
                                             const std::optional<std::string>& writeFailure) {
  if (descriptions.empty() || !writeFailure) return descriptions;
  descriptions.insert(descriptions.begin(), "WinInet per-connection write failed (" + *writeFailure + ")");
  return descriptions;
}

void raiseVerifyMismatch(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return;
  std::string joined;
  for (const auto& d : descriptions) {
    if (!joined.empty()) joined += "; ";
    joined += d;
  }
  const std::string text = "Windows proxy verify mismatch after apply: " + joined +
                           ". The proxy registry was written but did not read back as applied, so traffic is "
                           "probably NOT going through the proxy. Point your browser at the local proxy port "
                           "manually, or switch to TUN/Global mode.";
  // Logged before the throw, so the text is recorded even if a caller swallows the exception.
  appLog("[MirdCore] " + text);
  throw StateError(text);
}

}  // namespace kq
