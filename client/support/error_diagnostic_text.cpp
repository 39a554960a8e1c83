/*
 * Adds the failure's diagnostic line below a screen message, presenting the failure through
 * presentError unless the message already carries a marker.
 */
#include "client/support/error_diagnostic_text.h"

#include "client/foundation/classify/present_error.h"

namespace kq {

std::string formatErrorWithDiagnostic(const std::exception_ptr& error, const std::string& scene,
                                      const std::string& message, const std::string& label,
                                      const std::optional<std::string>& stage) {
  // Returning before presentError is what keeps the failure unrecorded.
  if (hasTraceMarker(message)) return message;
  const UserVisibleError presented = presentError(error, scene, PresentOptions{.context = stage});
  return message + "\n" + presented.diagnosticLine(label == "诊断码" || label == "关联ID");
}

}  // namespace kq
