// The event report service's connection telemetry: the events of a connect attempt's life and the
// operational errors of every subsystem, both journalled through the operational pipeline.
#include <chrono>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/log_redactor.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Both limits are applied through truncateUtf16; the name limit covers the context and the error
// type.
constexpr std::size_t kMessageLimit = 512;
constexpr std::size_t kNameLimit = 96;

// Guards recordConnectionSession, which accepts these four types and no others.
bool isSessionType(EventType type) {
  return type == EventType::connectionSessionStart || type == EventType::connectionSessionConnected ||
         type == EventType::connectionSessionFailed || type == EventType::connectionSessionEnded;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The order of the keys is their priority: the first one that yields a text wins, and the rest are
// not looked at.
std::optional<std::string> firstTextOf(const json& details, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto text = detailText(details, key)) return text;
  return std::nullopt;
}

// The diagnostic error trail's record of a failure that no screen presented.
void recordTrail(const json& details, const json& rest, const OperationalErrorReport& report) {
  DiagTrail* trail = DiagTrail::installed();
  if (!trail) return;
  ErrorTrailEntry entry;
  entry.context = report.context;
  // Unlike the optional stage and reason, a missing code becomes an empty string.
  entry.code = firstTextOf(details, {"display_code", "diagnostic_code"}).value_or("");
  entry.kind = report.errorType;
  entry.stage = firstTextOf(details, {"stuck_stage", "startup_stage", "stage"});
  entry.reason = firstTextOf(details, {"mw_reason", "reason"});
  entry.opId = detailText(details, "op_id");
  entry.rid = detailText(details, "rid");
  entry.ridOrigin = detailText(details, "rid_origin");
  if (rest.is_object() && !rest.empty()) entry.detail = rest;
  recordErrorBreadcrumb(*trail, entry);
}

}  // namespace

// Flow summaries are an extra, so a missing provider, a missing document and a failure while
// reading it all give an empty array. The callers then leave "recent_flows" out and still record
// the event. Without a start time, no lower bound is passed on.
json EventReportService::recentFlowsForEvent(std::optional<std::chrono::system_clock::time_point> since) const {
  try {
    if (!parts_.recentFlowsJson) return json::array();
    const std::optional<std::string> document = parts_.recentFlowsJson(kRecentFlowsForEvent);
    if (!document) return json::array();
    std::optional<std::int64_t> sinceMs;
    if (since) sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(since->time_since_epoch()).count();
    return recentFlowSummaries(*document, sinceMs);
  } catch (...) {
    return json::array();
  }
}

// Builds the event for one step of a connection session, notes it in the connect trail, and hands
// it to the operational pipeline. The intent supplies the sequence and the trace id, so events
// recorded from the same intent can be tied together. A standard exception raised while recording
// is logged and goes no further.
QCoro::Task<void> EventReportService::recordConnectionSession(EventType type, std::string outcome, SessionIntent intent,
                                                             ConnectionSessionValues values) {
  // Stands outside the try block on purpose of effect: a wrong type reaches the awaiting caller as
  // an exception instead of ending up as a log line.
  if (!isSessionType(type)) throw ArgumentError("eventType");
  try {
    json data = connectionSessionData(outcome, intent, values);
    // A start has no result to note yet. For a connected event the trail gets the fixed word
    // "connected" in place of the caller's outcome. The trail is written before the enqueue below,
    // so it has the entry even if that fails.
    if (type != EventType::connectionSessionStart && parts_.connectTrail) {
      parts_.connectTrail({type == EventType::connectionSessionConnected ? std::string("connected") : outcome,
                           intent.protocol, intent.routeMode, intent.tunnelMode, values.durationMs,
                           values.diagnosticCode, intent.opId});
    }
    // Flows are attached where the session is over, limited to those since the intent's start
    // time.
    if (type == EventType::connectionSessionFailed || type == EventType::connectionSessionEnded) {
      json flows = recentFlowsForEvent(intent.startedAt);
      if (!flows.empty()) data["recent_flows"] = std::move(flows);
    }
    TelemetryEvent event;
    event.eventId = makeOperationTag("event");
    event.eventSequence = intent.sequence;
    event.deviceId = parts_.deviceId ? parts_.deviceId() : "";
    event.eventType = type;
    event.timestamp = unixSeconds(parts_.clock.now());
    event.eventData = std::move(data);
    event.traceId = intent.id;
    event.userId = parts_.userId ? parts_.userId() : std::nullopt;
    json record = event.toJson();
    co_await operational_.enqueue(std::move(record), values.flushNow);
  } catch (const std::exception& e) {
    appLog("EventReportService: 连接会话事件记录失败: " + LogRedactor::redact(e));
  }
}

// Records one failure in up to three places: the error journal, the diagnostic trail and the
// operational pipeline. The result is what the pipeline's enqueue returned, or false when a
// standard exception cut the work short. By then the journal and the trail may already hold their
// entries, since they are written first.
QCoro::Task<bool> EventReportService::recordOperationalError(OperationalErrorReport report) {
  try {
    const CorrelationSplit split = splitCorrelationIds(report.details);
    // The producer's details are as free as its message: their texts get the message's redaction.
    const json details = LogRedactor::redactTexts(split.details, [](std::string text) { return redactNamesInText(text); });
    // Redaction comes before the cut. The other way round, a name crossing the limit of 512 would
    // be reduced to a fragment that the redaction may no longer recognise.
    const std::string message =
        truncateUtf16(redactNamesInText(LogRedactor::redact(report.error)), kMessageLimit);
    const std::string context = truncateUtf16(report.context, kNameLimit);
    const std::string errorType = truncateUtf16(report.errorType, kNameLimit);
    json data{{"source", report.source},
              {"context", context},
              {"error_type", errorType},
              {"message", message},
              {"occurred_at", formatIsoUtc(parts_.clock.now())}};
    // The correlation ids go to the top level of the event data, next to "source", and not into
    // the nested "details".
    for (const auto& [key, value] : split.ids.items()) data[key] = value;
    if (!details.empty()) data["details"] = details;
    if (report.includeRecentFlows) {
      json flows = recentFlowsForEvent(std::nullopt);
      if (!flows.empty()) data["recent_flows"] = std::move(flows);
    }
    // The current session is read once, so the session id in the data and the event's sequence
    // come from the same session.
    const std::optional<SessionIntent> session = parts_.currentSession ? parts_.currentSession() : std::nullopt;
    if (session) data["connection_session_id"] = session->id;

    // Failures from these two sources skip the journal and the trail but still go on to the
    // pipeline below.
    if (report.source != "error_display" && report.source != "secure_storage") {
      if (parts_.errorJournalAppend) {
        parts_.errorJournalAppend(context, "trace_id=" + report.traceId + " source=" + report.source +
                                               " type=" + errorType + " detail=" + message);
      }
      recordTrail(report.details, details, report);
    }

    TelemetryEvent event;
    event.eventId = report.eventId ? *report.eventId : makeOperationTag("event");
    if (session) event.eventSequence = session->sequence;
    event.deviceId = parts_.deviceId ? parts_.deviceId() : "";
    event.eventType = EventType::operationalError;
    event.eventLevel = EventLevel::warning;
    event.timestamp = unixSeconds(parts_.clock.now());
    event.eventData = std::move(data);
    event.traceId = report.traceId;
    // A user id given with the report wins over the current one.
    event.userId = report.userId ? report.userId : (parts_.userId ? parts_.userId() : std::nullopt);
    json record = event.toJson();
    const bool journalled = co_await operational_.enqueue(std::move(record));
    co_return journalled;
  } catch (const std::exception& e) {
    appLog("EventReportService: 记录运行错误失败: " + LogRedactor::redact(e));
  }
  co_return false;
}

// Leaves one operational error for each session named, carrying the outcome and the two incomplete
// flags, with the session id doubling as trace id. The parameters are taken by value because the
// coroutine still needs them after it has been suspended.
QCoro::Task<void> EventReportService::recordTeardownGap(std::vector<std::string> sessionIds, std::string outcome,
                                                       bool lifecycleIncomplete, bool flowIncomplete) {
  constexpr std::size_t kMostSessions = 32;
  const std::string cut = truncateUtf16(outcome, 64);
  // Extra sessions are dropped from the end: of 40 ids, the first 32 are recorded.
  if (sessionIds.size() > kMostSessions) sessionIds.resize(kMostSessions);
  for (const std::string& sessionId : sessionIds) {
    // The try block sits inside the loop, so a failure on one session does not keep the remaining
    // ones from being recorded.
    try {
      TelemetryEvent event;
      event.eventId = makeOperationTag("event");
      event.deviceId = parts_.deviceId ? parts_.deviceId() : "";
      event.eventType = EventType::operationalError;
      event.eventLevel = EventLevel::warning;
      event.timestamp = unixSeconds(parts_.clock.now());
      event.eventData = json{{"source", "account_boundary_teardown"},
                             {"connection_session_id", sessionId},
                             {"outcome", cut},
                             {"lifecycle_incomplete", lifecycleIncomplete},
                             {"flow_incomplete", flowIncomplete}};
      event.traceId = sessionId;
      json record = event.toJson();
      co_await operational_.enqueue(std::move(record), false);
    } catch (const std::exception& e) {
      appLog("EventReportService: 记录账号切换遗留事件失败: " + LogRedactor::redact(e));
    }
  }
}

}  // namespace kq
