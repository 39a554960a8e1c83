#pragma once
// Connection activity into the event report service: the session events of the connection and of
// the start-up auto-connect, the operational errors that presented failures and the connection
// manager's recoveries report, and the flow uploads the connection asks for.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection/connection_session_event.h"

namespace kq {

struct ConnectionSessionRecord;
struct SessionIntent;
class FlowObservabilityUploader;

// Each records without waiting; telemetry never fails its caller.
void recordConnectionSessionEvent(ConnectionSessionEvent event);
void recordConnectionSessionRecord(const ConnectionSessionRecord& record);
// PresentationHooks::operationalError: callable from any thread, recorded on the UI thread.
void recordPresentedOperationalError(const std::string& traceId, const std::string& tag, const std::string& type,
                                     const std::string& detail, const std::optional<nlohmann::ordered_json>& fields);

// The newest pending connect intent, else the active one, with the next sequence number it gives.
std::optional<SessionIntent> currentConnectionSession();

// The process's flow uploader: its outbox in the logs folder under the journal key, its uploads
// as "flow" ingests, scoped to the signed-in account.
FlowObservabilityUploader& flowObservabilityUploader();
// One flow upload run, not awaited.
void requestFlowUpload();

// Fills the connection manager's telemetry and flow hooks; called by wireTelemetry.
void wireConnectionTelemetry();

}  // namespace kq
