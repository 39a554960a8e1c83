#pragma once
// The texts the account pages show for a failed load. The error's type decides first (our
// timeouts, network failures, unreadable answers and server errors); the phrase rules of the
// error's text decide the rest, for failures that arrive only as text.
#include <exception>
#include <string>

namespace kq {

class AppLocalizations;

// requestTimedOut, networkError or requestFailed; `fallback` when nothing names the failure
// (requestTimedOut when empty).
std::string describeLoadFailure(std::exception_ptr error, const AppLocalizations& texts, std::string fallback = {});
// The order history's variant: an expired session (the panel's codes 2002 and 3003, or its words
// for it) comes first.
std::string describeOrderLoadFailure(std::exception_ptr error, const AppLocalizations& texts);

}  // namespace kq
