#pragma once
// The handlers for errors nothing else catches: the start-up guard (which also receives errors
// of detached coroutines), the UI toolkit's event dispatch and platform channel callbacks. A
// proxy client meets network failures all the time, so transient ones only leave a breadcrumb;
// the others become an error breadcrumb and, unless the user switched crash reports off, a crash
// report.
#include <exception>
#include <functional>
#include <string>

namespace kq {

class CrashReport;

bool isTransientNetworkError(const std::exception_ptr& error) noexcept;

// At most n UTF-16 code units (one fewer when the cut would split a surrogate pair), then "…".
std::string cutWithEllipsis(const std::string& text, int n);

struct ErrorHandlerContext {
  std::function<bool()> crashReportsOn;     // the crash-report setting; on while unknown
  std::function<CrashReport&()> crashReport;  // the process-wide one when unset
};

void zoneErrorHandler(const std::exception_ptr& error, const std::string& stack = {}) noexcept;
void frameworkErrorHandler(const std::exception_ptr& error, const std::string& rendering = {},
                           const std::string& stack = {}) noexcept;
bool platformErrorHandler(const std::exception_ptr& error, const std::string& stack = {}) noexcept;

// Installs the handlers: detached coroutines report to the zone handler from now on.
void installErrorHandlers(ErrorHandlerContext context);

// A stable id shaped like a version-4 UUID for a secure-store diagnostic event.
std::string secureStorageEventId(const std::string& launchId, const std::string& id, const std::string& reason);

}  // namespace kq
