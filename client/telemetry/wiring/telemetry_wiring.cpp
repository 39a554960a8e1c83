/*
 * Assembles the event report service, its error outbox and the shared observation routes, and
 * connects them to the rest of the client. wireTelemetry is the entry point: it installs crash
 * reporting, then the connection, debug-log, anomaly and certificate pinning links. The services
 * are function statics that appear on first use, and most of what they need is passed as
 * functions, so ids, the login generation and the current session are read at the time of the
 * call.
 */
#include "client/telemetry/wiring/telemetry_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/anomaly_detection_initializer.h"
#include "client/net/certificate_pinning.h"
#include "client/panel/action_client.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/native_core_check.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/journal_key.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/support/app_runtime_info.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/operational_error_outbox.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/wiring/connection_telemetry_wiring.h"
#include "client/telemetry/wiring/crash_wiring.h"
#include "client/telemetry/wiring/observation_routes.h"

namespace kq {
namespace {

// One key for both the read and the write of the mute time in the event report service; if they
// differed, a stored mute would not be found again.
constexpr const char* kLaneRulesMuteKey = "lane_rules_telemetry_muted_until_ms";

QCoro::Task<bool> clientScopeLoadable() { co_return co_await canUseV3ClientScope(ZuvavOroz::instance()); }

void appendToErrorJournal(const std::string& tag, const std::string& text) {
  spawnDetached(ErrorJournal::instance().append(tag, text), "operational error journal");
}

// The connect trail lives in the process's diagnostic ring log, once the start-up installed it.
void appendConnectTrail(const ConnectTrailEntry& entry) {
  // With no ring log installed the entry is dropped, not held for later.
  if (auto* ring = dynamic_cast<DiagRingLog*>(DiagTrail::installed())) recordConnectTrail(*ring, entry);
}

// The data is a value parameter, because the sink gets it by reference and the recording may
// outlast that call.
QCoro::Task<void> recordPinningFailure(nlohmann::ordered_json data, bool realtime) {
  co_await EventReportService::instance().record(std::move(data), EventType::certPinningFailed, realtime);
}

}  // namespace

// Both version functions must be set before collectBuildInfo runs. The map is collected anew on
// each call, so a core version that becomes known later shows up in later results.
BuildInfoMap thisBuildInfo() {
  auto sources = BuildInfoSources::ofThisBuild();
  sources.coreVersion = [] { return AppRuntimeInfo::instance().current().coreVersion; };
  sources.osVersion = [] { return PlatformProfile::instance().osVersionName(); };
  return collectBuildInfo(sources);
}

// The generation is passed as a function, not a number, so that a login change after the routes
// were built is still seen.
ObservationRoutes& observationRoutes() {
  static ObservationRoutes routes{ActionClient::instance(), ClientMutationService::instance(), clientScopeLoadable,
                                  [] { return SessionDataCache::instance().generation(); }};
  return routes;
}

OperationalErrorOutbox& OperationalErrorOutbox::instance() {
  static OperationalErrorOutbox outbox(
      logsDir() / kFileName, []() -> QCoro::Task<JournalKeyBytes> { co_return co_await JournalKeyLoader::instance().load(); },
      Clock::system());
  return outbox;
}

// The braces fill the service's environment by position, so entries must keep their order when one
// is added or removed. The error outbox is created while this list is evaluated, which makes it
// older than the service and destroyed after it. Each use of currentConnectionSession may take a
// sequence number.
EventReportService& EventReportService::instance() {
  static EventReportService service({
      Clock::system(),
      makeRandomSource(),
      [](std::string operation, nlohmann::ordered_json body) {
        return sendClientObservation(observationRoutes(), std::move(operation), std::move(body));
      },
      [] { return DeviceManager::instance().deviceId().value_or(""); },
      [] { return DeviceManager::instance().userId(); },
      thisBuildInfo,
      OperationalErrorOutbox::instance(),
      clientScopeLoadable,
      [] { return PreferencesStore::instance().getInt(kLaneRulesMuteKey); },
      [](std::int64_t untilMs) { PreferencesStore::instance().setInt(kLaneRulesMuteKey, untilMs); },
      [](std::int64_t limit) { return MirdCore::instance().recentFlowsJson(limit); },
      currentConnectionSession,
      appendToErrorJournal,
      appendConnectTrail,
  });
  return service;
}

// The try block covers the crash report service alone, so a failure there leaves the previous
// CrashReport instance in place and the remaining wiring still runs.
void wireTelemetry() {
  try {
    CrashReport::setInstance(&crashReportService());
  } catch (const std::exception& e) {
    // Without its folder the process records no crash reports; everything else goes on.
    appLog("[CrashReport] crash reports unavailable: " + errorText(e));
  }
  wireConnectionTelemetry();
  wireDebugLogSessionEnd();
  // Calling instance() is the whole job here: it builds the service if it does not exist yet, and
  // the returned reference is ignored.
  AnomalyDetectionInitializer::instance().setCreateEventReport([] { EventReportService::instance(); });
  CertificatePinning::instance().setEventSink(
      [](const std::string& type, const nlohmann::ordered_json& data, bool realtime) {
        // Events of other types are dropped here. The data is copied into the task's parameter, so
        // the sink's reference need not last.
        if (type != "certPinningFailed") return;
        // Handshakes are checked on the UI thread, where the service lives.
        spawnDetached(recordPinningFailure(data, realtime), "certificate pinning event");
      });
}

}  // namespace kq
