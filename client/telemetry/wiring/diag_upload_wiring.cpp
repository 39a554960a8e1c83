/*
 * Puts together the diagnostic upload and attaches it to the diagnostic center. An occurrence
 * becomes a detached task that queues a pack along with a function to build it, and a kick from
 * the center or a connectivity change starts another detached run.
 */
#include "client/telemetry/wiring/diag_upload_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/connection/connectivity.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/panel/client_mutation_service.h"
#include "client/secure_storage/journal_key.h"
#include "client/secure_storage/key_manager.h"
#include "client/telemetry/diag_pack_builder.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/diag_upload.h"
#include "client/telemetry/panel/diag_upload_routes.h"
#include "client/telemetry/wiring/diag_production.h"

namespace kq {

// Only the first call counts: later sources are dropped, and a failed attach is not repeated
// because the flag is set first.
void attachDiagnosticUpload(DiagPackSources sources) noexcept {
  static bool attached = false;
  if (attached) return;
  attached = true;
  try {
    // These objects are allocated and never deleted, so no destructor runs at exit while detached
    // tasks may still use them. Being static, they can be named in the lambdas below without a
    // capture.
    static auto* queueStore = new DiagQueueStore(
        {diagDirectory, []() -> QCoro::Task<JournalKeyBytes> { co_return co_await JournalKeyLoader::instance().load(); }});
    static auto* quotaStore = new DiagQuotaStore(diagDirectory);
    static auto* builder = new DiagPackBuilder(std::move(sources), Clock::system());
    static auto* upload = new DiagUpload(
        diagUploadEnvironment(ClientMutationService::instance(), KeyManager::instance(),
                              [] { return SessionDataCache::instance().generation(); }),
        *queueStore, *quotaStore, Clock::system());
    auto queuePack = [](DiagOccurrence occurrence) {
      auto queue = [](DiagOccurrence o) -> QCoro::Task<void> {
        // The build function keeps its own copy of the occurrence, since the original is moved
        // into queuePack on the next line. The coroutine lambda around it captures nothing, so its
        // frame does not depend on a closure that is gone after the spawn.
        DiagUpload::Build build = [o]() { return builder->build(o); };
        (void)co_await upload->queuePack(std::move(o), std::move(build));
      };
      spawnDetached(queue(std::move(occurrence)), "diagnostic pack");
    };
    auto kick = [] { spawnDetached(upload->kick(), "diagnostic upload kick"); };
    DiagProduction::attachUpload(std::move(queuePack), std::move(kick));
    // Registered last, once upload exists for it to kick. The static keeps the watch alive after
    // this function returns.
    static Subscription changes = Connectivity::system().watch([] { spawnDetached(upload->kick(), "diagnostic upload kick"); });
  } catch (const std::exception& e) {
    appLog("[DiagUpload] not attached: " + errorText(e));
  }
}

}  // namespace kq
