#pragma once
// Recognition of network and transport failures, from their type and the lower-cased text form.
// The network layers decide from these whether to retry an address, move to the next candidate,
// mark a request as possibly sent or log a retry.
#include <exception>
#include <string>
#include <string_view>

namespace kq {

// The server was certainly never contacted.
bool isUnreachableError(const std::exception_ptr& failure) noexcept;
// A transient TLS or connect failure of the own HTTP client (it retries on the next address).
bool isTransientConnectError(const std::exception_ptr& failure) noexcept;
// The same address is to be tried once more (OS codes for address not available, network down,
// network and host unreachable, on Linux, macOS and Windows).
bool isTransientSocketError(const std::exception_ptr& failure) noexcept;
// The next middleware candidate is to be tried.
bool isConnectFailure(const std::exception_ptr& failure) noexcept;
bool isHostLookupFailure(const std::exception_ptr& failure) noexcept;
// One of "dns", "timeout", "tls", "reset", "refused", "transport", "error".
std::string transportFailureClass(const std::exception_ptr& failure, bool hostLookupFailed) noexcept;

// Whether the lower-cased text names "errno = n" or "errno=n" with exactly that whole number
// ("errno = 7" never matches errno 70 or 700).
bool mentionsErrno(std::string_view lower, int number);
// Whether the lower-cased text holds one of the words, each bounded by non-word characters; a blank
// inside a word stands for one or more white-space characters.
bool containsBoundedWord(std::string_view lower, std::initializer_list<std::string_view> words);

}  // namespace kq
