#pragma once
// One event in the life of a connection session (a connect intent): started, connected, failed or
// ended, with the outcome reason. The telemetry event report consumes these; until it is part of
// the build the recorder only notes them in the app log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/connection/connect_intent.h"
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(ConnectionSessionEventType, start, connected, failed, ended);

struct ConnectionSessionEvent {
  ConnectionSessionEventType type = ConnectionSessionEventType::start;
  std::string reason;  // snake case, e.g. "startup_auto_connect"
  ConnectIntent intent;
  std::chrono::system_clock::time_point at;
  // Since the intent was created (failed, connected) or claimed (ended); none for start.
  std::optional<std::int64_t> durationMs;
};

using ConnectionSessionRecorder = std::function<void(ConnectionSessionEvent event)>;

}  // namespace kq
