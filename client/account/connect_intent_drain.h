#pragma once
// The connect sessions a signed-in account's end drains: the pending intents fail and the active
// one ends, all at one moment, and their ids wait for the telemetry flush that follows the drain,
// whose teardown record names each session the account left unfinished.
#include <mutex>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/connection/connect_intent.h"
#include "client/connection/connection_session_event.h"
#include "client/foundation/async/clock.h"
#include "client/telemetry/account_boundary_flush.h"

namespace kq {

class ConnectIntentDrain {
 public:
  ConnectIntentDrain(ConnectIntentRegistry& registry, Clock& clock, ConnectionSessionRecorder record);

  QCoro::Task<void> drain(std::string reason);
  // What the last drain took out (the active session first) and its reason, handed over once.
  AccountBoundaryTeardown take();

 private:
  ConnectIntentRegistry& registry_;
  Clock& clock_;
  ConnectionSessionRecorder record_;
  std::mutex mutex_;
  AccountBoundaryTeardown drained_;
};

}  // namespace kq
