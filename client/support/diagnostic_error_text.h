#pragma once
// The text a screen shows for a failure in place (an error box, a dialog line, a notice): the
// screen's own message and, on the next line, the diagnostic code a user can quote to support. The
// failure is classified and recorded for diagnostics on the way, unless the message already carries
// a code or a trace id, in which case nothing is recorded and the message comes back as it is.
#include <exception>
#include <optional>
#include <string>

namespace kq {

// `label` is the caller's label for the code line: "诊断码" or "关联ID" give the Chinese line,
// anything else the English one. A non-empty `stage` replaces `scene` as the diagnostic context.
std::string formatErrorWithDiagnostic(const std::exception_ptr& error, const std::string& scene,
                                      const std::string& message, const std::string& label,
                                      const std::optional<std::string>& stage = std::nullopt);

}  // namespace kq
