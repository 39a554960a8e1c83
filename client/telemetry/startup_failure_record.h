#pragma once
// The diagnostic centre's record of a start-up failure the start-up gate reports: a visible error
// on the diagnostic error trail, under the context "startup-timeout" when the UI deadline passed,
// else "startup-" + the issue class, with the failure's display code and category and the request
// id the request layer attached to it.
#include <exception>
#include <string>

namespace kq {

class DiagTrail;

// Never throws: a failure to record is only logged.
void recordStartupFailure(DiagTrail& trail, const std::exception_ptr& error, const std::string& issueClass,
                          bool uiTimedOut) noexcept;
// On the trail the start-up installed; nothing before it did.
void recordStartupFailure(const std::exception_ptr& error, const std::string& issueClass, bool uiTimedOut) noexcept;

}  // namespace kq
