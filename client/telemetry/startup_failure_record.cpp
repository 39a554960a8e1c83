/*
 * Condenses the exception that stopped start-up into one ErrorTrailEntry and passes it to
 * recordErrorBreadcrumb. The overload without a trail looks up the installed one and forwards to
 * the other, which does all the work.
 */
#include "client/telemetry/startup_failure_record.h"

#include "client/foundation/classify/display_code.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {

void recordStartupFailure(DiagTrail& trail, const std::exception_ptr& error, const std::string& issueClass,
                          bool uiTimedOut) noexcept {
  try {
    ErrorTrailEntry entry;
    entry.context = uiTimedOut ? "startup-timeout" : "startup-" + issueClass;
    entry.code = displayCodeFor(error);
    entry.kind = ErrorCategory::of(error).type();
    if (const std::optional<RequestIdRecord> rid = attachedRequestId(error)) {
      // The operation id is the first ten characters of the request id: "0123456789abcdef" gives
      // "0123456789". substr keeps a shorter id whole.
      entry.opId = rid->rid.substr(0, 10);
      entry.rid = rid->rid;
      entry.ridOrigin = std::string(enumName(rid->origin));
    }
    entry.visible = true;
    recordErrorBreadcrumb(trail, entry);
  } catch (...) {
    // The exception has to stop here, since one leaving a noexcept function would terminate the
    // process.
    appLog("[DiagCenter] start-up failure not recorded: " + errorText(std::current_exception()));
  }
}

void recordStartupFailure(const std::exception_ptr& error, const std::string& issueClass, bool uiTimedOut) noexcept {
  if (DiagTrail* trail = DiagTrail::installed()) recordStartupFailure(*trail, error, issueClass, uiTimedOut);
}

}  // namespace kq
