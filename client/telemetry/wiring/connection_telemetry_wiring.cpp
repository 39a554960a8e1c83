/*
 * Carries what the connection does into the event report service and the flow uploader. A session
 * event is split into an intent and a set of values, takes its number from the shared book and
 * goes out as a detached task, so callers get no result. Presented errors hop to the UI thread
 * first, while core recoveries arrive through a hook and log a line when they are not journalled.
 * wireConnectionTelemetry installs those hooks; the outbox and the uploader are built on first
 * use.
 */
#include "client/telemetry/wiring/connection_telemetry_wiring.h"

#include "client/connection/connection_mixin.h"
#include "client/connection/mird_core.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/build_config.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/text/strings.h"
#include "client/net/net_settings.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/journal_key.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "client/telemetry/flow_observability_uploader.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/wiring/observation_routes.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Without a default label the compiler can warn when a new enumerator is left out. The ended case
// shares the final return, which also answers for a value outside the enum.
EventType eventTypeOf(ConnectionSessionEventType type) {
  switch (type) {
    case ConnectionSessionEventType::start:
      return EventType::connectionSessionStart;
    case ConnectionSessionEventType::connected:
      return EventType::connectionSessionConnected;
    case ConnectionSessionEventType::failed:
      return EventType::connectionSessionFailed;
    case ConnectionSessionEventType::ended:
      break;
  }
  return EventType::connectionSessionEnded;
}

// The claim time is passed on as the connected time, so an intent not yet claimed brings over
// whatever claimedAt holds then. The sequence copied here is provisional: recordSession replaces
// it with the number the book gives.
SessionIntent sessionIntentOf(const ConnectIntent& intent) {
  SessionIntent out;
  out.id = intent.id;
  out.nodeRef = intent.nodeId;
  out.protocol = intent.protocol;
  out.routeMode = intent.routeMode;
  out.tunnelMode = intent.tunnelMode;
  out.platform = intent.platform;
  out.startedAt = intent.createdAt;
  out.connectedAt = intent.claimedAt;
  out.opId = intent.opId;
  out.sequence = intent.eventSequence;
  return out;
}

// The end time is set just for failed and ended events. A connected event keeps its duration but
// leaves endedAt unset, so a session still running does not look finished.
ConnectionSessionValues valuesOf(const ConnectionSessionEvent& event) {
  ConnectionSessionValues values;
  values.durationMs = event.durationMs;
  if (event.type == ConnectionSessionEventType::failed || event.type == ConnectionSessionEventType::ended)
    values.endedAt = event.at;
  return values;
}

// Session events and operational errors are numbered from one book, on the UI thread.
SessionSequenceBook& sequences() {
  static SessionSequenceBook book;
  return book;
}

// The number is taken here, before the detached task exists, so numbering follows the order of
// these calls and not the order in which the tasks finish. It must also come before the intent is
// moved into the call.
void recordSession(const ConnectionSessionEvent& event, ConnectionSessionValues values) {
  SessionIntent intent = sessionIntentOf(event.intent);
  intent.sequence = sequences().take(intent.id, intent.sequence);
  spawnDetached(EventReportService::instance().recordConnectionSession(eventTypeOf(event.type), event.reason,
                                                                       std::move(intent), std::move(values)),
                "connection session event");
}

// Gives no scope when nobody is signed in or the id is blank after trimming. The check and the
// scope use the same trimmed form, so padding around an id neither passes for an account nor makes
// a second scope for it.
std::optional<std::string> flowScope() {
  const std::optional<std::string> user = DeviceManager::instance().userId();
  if (!user || trimmed(*user).empty()) return std::nullopt;
  return flowAccountScope(AirportService::instance().airportId(), trimmed(*user));
}

QCoro::Task<json> sendFlowEvents(json body) { return sendFlowObservation(observationRoutes(), std::move(body)); }

// The core's flow calls run on the UI thread like the rest of the connection manager's.
QCoro::Task<std::optional<std::string>> fetchPendingFlows(int limit) { co_return MirdCore::instance().pendingFlows(limit); }

// The keys are taken by value, so the coroutine frame owns them. Nothing is awaited here: the core
// is asked directly, on the thread that runs the task.
QCoro::Task<bool> acknowledgeFlows(std::vector<std::string> keys) { co_return MirdCore::instance().acknowledgeFlows(keys); }

// The acknowledge function stays empty when withAcknowledger is false, while fetchPendingFlows is
// handed over in both cases. The functions are named directly and capture nothing, so the attached
// uploader holds no reference into this call.
void attachFlowObservability(bool withAcknowledger, const std::string& coreVersion) {
  FlowObservabilityUploader::AcknowledgeFlows acknowledge;
  if (withAcknowledger) acknowledge = acknowledgeFlows;
  spawnDetached(flowObservabilityUploader().attachCore(std::move(acknowledge), fetchPendingFlows, coreVersion),
                "flow observability attach");
}

}  // namespace

// Not a pure query: when there is a session, each call takes a number from the book, so call it
// just for an event that will carry that number. If the registry has no next number, 0 is offered
// to the book instead. Only the id and the sequence are filled in, and without a session no number
// is used up.
std::optional<SessionIntent> currentConnectionSession() {
  auto& intents = ConnectIntentRegistry::instance();
  const std::optional<std::string> id = intents.currentSessionId();
  if (!id) return std::nullopt;
  SessionIntent session;
  session.id = *id;
  session.sequence = sequences().take(*id, intents.nextEventSequence().value_or(0));
  return session;
}

namespace {

// Drops the service's answer, unlike reportRecovery, which logs when the answer is false. The
// report is a value parameter, so it lives in the coroutine frame across the await.
QCoro::Task<void> recordOperationalError(OperationalErrorReport report) {
  co_await EventReportService::instance().recordOperationalError(std::move(report));
}

// All parameters are values because the hook that starts this gets references, which may be gone
// once the task suspends. The kind serves as both context and error type and is also what the
// trace id is made from, so it must not be moved away before those uses.
QCoro::Task<void> reportRecovery(json details, std::string kind, std::string message) {
  OperationalErrorReport report;
  report.context = kind;
  report.details = std::move(details);
  report.errorType = kind;
  report.error = std::move(message);
  report.traceId = makeOperationTag(kind);
  report.source = "mird_core_service";
  if (!co_await EventReportService::instance().recordOperationalError(std::move(report)))
    appLog("[MirdCore] recovery telemetry queue failed: not journalled");
}

}  // namespace

void recordConnectionSessionEvent(ConnectionSessionEvent event) { recordSession(event, valuesOf(event)); }

// Adds to the plain event values the failure's trace id and three texts looked up in the record's
// details. The two switch ids are set just when the record has a switch outcome; otherwise they
// keep their defaults.
void recordConnectionSessionRecord(const ConnectionSessionRecord& record) {
  ConnectionSessionValues values = valuesOf(record.event);
  values.errorTraceId = record.traceId;
  values.diagnosticCode = detailText(record.details, "diagnostic_code");
  values.supportClass = detailText(record.details, "support_class");
  values.stuckStage = detailText(record.details, "stuck_stage");
  if (record.switchOutcome) {
    values.switchOperationId = record.switchOutcome->operationId;
    values.egressGenerationId = record.switchOutcome->generationId;
  }
  recordSession(record.event, std::move(values));
}

// May run on any thread, so everything is copied into the report before posting; the references
// are good only for the duration of this call.
void recordPresentedOperationalError(const std::string& traceId, const std::string& tag, const std::string& type,
                                     const std::string& detail, const std::optional<json>& fields) {
  OperationalErrorReport report;
  report.context = tag;
  // Missing fields become a JSON null, which stays distinct from an empty object given by the
  // caller.
  report.details = fields.value_or(json(nullptr));
  report.errorType = type;
  report.error = detail;
  report.traceId = traceId;
  // The lambda is mutable so that the report can be moved out of it; in a const lambda std::move
  // would quietly copy. The detached task is started inside the posted call, which puts the
  // recording on the UI thread.
  detail::postToUiThread([report = std::move(report)]() mutable {
    spawnDetached(recordOperationalError(std::move(report)), "operational error");
  });
}

// The outbox is declared before the uploader that receives it, and statics are destroyed in
// reverse order, so it also outlives the uploader. The journal key is passed as a loader and is
// not read while these objects are being set up here.
FlowObservabilityUploader& flowObservabilityUploader() {
  static FlowObservabilityOutbox outbox(logsDir() / FlowObservabilityOutbox::kFileName,
                                        []() -> QCoro::Task<JournalKeyBytes> { co_return co_await JournalKeyLoader::instance().load(); });
  static FlowObservabilityUploader uploader({outbox, Clock::system(), sendFlowEvents, flowScope,
                                             std::string(build::kAppVersion), std::string(net_settings::kPlatformName)});
  return uploader;
}

void requestFlowUpload() { spawnDetached(flowObservabilityUploader().uploadPending(), "flow observability upload"); }

// The UI dispatcher is ensured before the hooks go in, since recordPresentedOperationalError posts
// through it. Hooks is a reference to the core's own set; taking a copy would leave the core
// without these functions.
void wireConnectionTelemetry() {
  detail::ensureUiDispatcher();
  MirdCore& core = MirdCore::instance();
  core.initializer().setAttachFlowObservability(attachFlowObservability);
  MirdCoreHooks& hooks = core.hooks();
  hooks.requestFlowUpload = requestFlowUpload;
  hooks.reportRecoveryTelemetry = [](const json& details, const std::string& kind, const std::string& message) {
    spawnDetached(reportRecovery(details, kind, message), "recovery telemetry");
  };
}

}  // namespace kq
