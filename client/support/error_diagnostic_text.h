#pragma once
// The failure line a screen shows in place (an error line in a dialog, a panel's message): the
// screen's own message and, on the next line, the diagnostic code a user quotes to support.
#include <exception>
#include <optional>
#include <string>

namespace kq {

// The message unchanged when it already carries a diagnostic-code or trace line (nothing is
// recorded then); otherwise the failure is presented under the scene (or the stage, when one is
// given and not empty) and its diagnostic line follows the message, in Chinese when the label is
// exactly "诊断码" or "关联ID".
std::string formatErrorWithDiagnostic(const std::exception_ptr& error, const std::string& scene,
                                      const std::string& message, const std::string& label,
                                      const std::optional<std::string>& stage = std::nullopt);

}  // namespace kq
