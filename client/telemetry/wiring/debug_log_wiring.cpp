/*
 * Ends the logger's debug session through the cache's session-end hook; the hook keeps a
 * reference, so the logger must outlive it.
 */
#include "client/account/session/session_data_cache.h"
#include "client/telemetry/secure_logger.h"
#include "client/telemetry/wiring/telemetry_wiring.h"

namespace kq {

void endDebugLogSessionsAtLoginChange(SessionDataCache& cache, SecureLogger& logger) {
  cache.setSessionEndHook([&logger] { logger.endForLoginChange(); });
}

void wireDebugLogSessionEnd() { endDebugLogSessionsAtLoginChange(SessionDataCache::instance(), SecureLogger::instance()); }

}  // namespace kq
