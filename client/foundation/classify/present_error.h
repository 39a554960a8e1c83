#pragma once
// presentError turns any failure into a UserVisibleError: the Chinese message screens show, a trace
// id, a multi-line details text, the display code and the request id with its origin. On the way it
// journals one line, records the error trail, calls the operational-error hook and registers the
// result, so a diagnostic code seen later in any text expands to the full support reference.
// Host names of API endpoints and middleware relays never appear in presented texts (mw#1, mw#2 ...);
// node and rule-subscription names become node#n and sub#n in the journal detail.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/classify/request_ids.h"

namespace kq {

struct UserVisibleError {
  std::string message;
  std::string traceId;
  std::string details;
  std::string code;
  std::string rid;
  RidOrigin ridOrigin = RidOrigin::local;

  // "Diagnostic code: <code line>[ (request not sent)]" or "诊断码：<code line>[（请求未发出）]".
  std::string diagnosticLine(bool chinese) const;
  // code + " · " + formatted rid
  std::string codeLine() const;
};

// Written by the middleware failover of the panel client; only the last one is held. Recent for
// 60 s after it was recorded.
struct MiddlewareFailoverSummary {
  std::vector<std::string> attempts;  // one transport class per failed candidate
  int totalCandidates = 0;
  int dnsFailures = 0;
  int candidatesTried = 0;
  std::chrono::system_clock::time_point recordedAt;
  bool httpStatusSeen = false;

  static void record(MiddlewareFailoverSummary summary);
  static std::optional<MiddlewareFailoverSummary> recent();
};

// What presentError reads of other subsystems, installed at start-up; each may be absent.
struct PresentationHooks {
  std::function<std::vector<std::string>()> nodeNames;
  std::function<std::vector<std::string>()> subscriptionNames;
  // the built-in legacy API endpoint, the default API base URLs and the current middleware nodes
  std::function<std::vector<std::string>()> apiBaseUrls;
  // the log redactor, given the text and a host-alias lookup
  std::function<std::string(const std::string& text,
                            const std::function<std::optional<std::string>(const std::string& host)>& alias)>
      redact;
  std::function<void(const std::string& tag, const std::string& text)> errorJournalAppend;
  std::function<void(const std::string& traceId, const std::string& tag, const std::string& type,
                     const std::string& detail, const std::optional<nlohmann::ordered_json>& fields)>
      operationalError;
  // the operation id of the current request scope
  std::function<std::optional<std::string>()> currentOperationId;

  static void install(PresentationHooks hooks);
  static PresentationHooks current();
};

struct PresentOptions {
  bool withErrorPrefix = false;
  std::optional<nlohmann::ordered_json> extra = {};  // an object; "diagnostic_code", "stuck_stage", ...
  std::optional<std::string> context = {};
};

UserVisibleError presentError(const std::exception_ptr& failure, std::optional<std::string> scene = std::nullopt,
                              const PresentOptions& options = {}) noexcept;

// Diagnostic line of a code line and an origin, in Chinese or English.
std::string formatDiagnosticCodeLine(const std::string& codeLine, RidOrigin origin, bool chinese);
// The message itself when it already carries a diagnostic or trace line; otherwise the message
// presented (as the failure, with `sourceTag` as the scene) and its diagnostic line appended, in
// Chinese when the label mentions "诊断码" or "关联ID".
std::string appendDiagnosticCode(const std::string& message, const std::string& sourceTag, const std::string& label);
bool hasTraceMarker(std::string_view text);
// Group 1 of the diagnostic code pattern: the code with an optional formatted rid.
std::optional<std::string> extractDiagnosticCode(std::string_view text);
// For a matched code: the registered error's code line and trace id, else the code itself.
std::optional<std::string> mappedErrorText(std::string_view text);
// What copy buttons put on the clipboard: mappedErrorText, else the trace id after "Trace ID:".
std::optional<std::string> extractTraceId(std::string_view text);
std::optional<UserVisibleError> registeredError(const std::string& traceId);
// Registers a presented error under its trace id and code line (64 newest of each).
void registerUserVisibleError(const UserVisibleError& error);
std::string redactNamesInText(std::string_view text);
// The same over given name lists, for workers that must not call the hooks.
std::string redactNamesInText(std::string_view text, const std::vector<std::string>& nodes,
                              const std::vector<std::string>& subs);
// Keeps members whose key is a snake identifier and whose value is a boolean, an integer, a finite
// number, a short plain text or a list (first 8) of such values.
nlohmann::ordered_json safeFields(const nlohmann::ordered_json& map);

}  // namespace kq
