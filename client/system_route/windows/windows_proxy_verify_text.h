#pragma once
// The final failure of the apply's read-back: the mismatch descriptions, with a failed WinInet
// write named first.
#include <optional>
#include <string>
#include <vector>

namespace kq {

std::vector<std::string> prependWriteFailure(std::vector<std::string> descriptions,
                                             const std::optional<std::string>& writeFailure);
// Nothing for an empty list; otherwise logs and throws StateError "Windows proxy verify mismatch
// after apply: ..." with the user-facing explanation.
void raiseVerifyMismatch(const std::vector<std::string>& descriptions);

}  // namespace kq
