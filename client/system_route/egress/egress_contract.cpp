/*
 * Carries transactional egress requests to the core as JSON text and hands out one shared recovery
 * object. TransactionalEgressCore maps its methods to entry points through a single callable;
 * TransactionalEgressRecovery builds the configure request, sends it through serialize and reads
 * the reply; TransactionalEgressContract creates the recovery on first use and keeps it in a
 * shared slot.
 */
#include "client/system_route/egress/egress_contract.h"

#include "client/core/zuvavoroz.h"
#include "client/foundation/platform/app_paths.h"
#include "client/system_route/egress/egress_journal.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// A core answer that is not JSON at all is no answer: the readers then give their own error
// instead of a parser's message reaching the callers.
QCoro::Task<std::optional<Json>> callBinding(ZuvavOroz* core, std::string entryPoint, std::optional<std::string> request) {
  try {
    // The co_await must stay inside the try, or a parse error raised while the call runs would
    // pass the handler. Other exceptions still reach the caller.
    co_return co_await core->callTransactionalJson(std::move(entryPoint), std::move(request));
  } catch (const nlohmann::json::parse_error&) {
  }
  co_return std::nullopt;
}

}  // namespace

TransactionalEgressCore::TransactionalEgressCore(ZuvavOroz& core)
    : call_([core = &core](std::string entryPoint, std::optional<std::string> request) {
        return callBinding(core, std::move(entryPoint), std::move(request));
      }) {}

QCoro::Task<std::optional<Json>> TransactionalEgressCore::configure(std::string request) {
  co_return co_await call_(kEgressConfigureEntryPoint, std::move(request));
}
QCoro::Task<std::optional<Json>> TransactionalEgressCore::identity(std::string request) {
  co_return co_await call_(kEgressIdentityEntryPoint, std::move(request));
}
QCoro::Task<std::optional<Json>> TransactionalEgressCore::arm(std::string request) {
  co_return co_await call_(kEgressArmEntryPoint, std::move(request));
}
QCoro::Task<std::optional<Json>> TransactionalEgressCore::switchEgress(std::string request) {
  co_return co_await call_(kEgressSwitchEntryPoint, std::move(request));
}
QCoro::Task<std::optional<Json>> TransactionalEgressCore::acknowledge(std::string request) {
  co_return co_await call_(kEgressAckEntryPoint, std::move(request));
}
QCoro::Task<std::optional<Json>> TransactionalEgressCore::recovery() {
  // This entry point takes no request, which nullopt expresses; the other calls pass their text.
  co_return co_await call_(kEgressRecoveryEntryPoint, std::nullopt);
}

TransactionalEgressRecovery::TransactionalEgressRecovery(TransactionalEgressCore core, std::filesystem::path ledgerPath,
                                                         EgressJournalPtr journal)
    : core_(std::move(core)),
      ledgerPath_(std::move(ledgerPath)),
      selectedNodePath_(selectedNodePathBeside(ledgerPath_)),
      journal_(ledgerPath_.string(), journal),
      selected_(ledgerPath_.string(), journal) {}

QCoro::Task<EgressConfigureResult> TransactionalEgressRecovery::configure(EgressIdentity identity) {
  // The request is built before the operation is queued, so an error in it surfaces without taking
  // a turn. The text lives in the closure, not in the coroutine frame, so the closure has to stay
  // alive until the operation ends.
  auto operation = [this, request = egressConfigureRequest(identity)]() -> QCoro::Task<EgressConfigureResult> {
    std::optional<Json> response = co_await core_.configure(request);
    co_return EgressConfigureResult::fromResponse(response);
  };
  co_return co_await serialize(std::move(operation));
}

TransactionalEgressContract::TransactionalEgressContract(Setup setup) : setup_(std::move(setup)) {
  // Defaults fill only what the caller left empty, and they are callables, so the folder and the
  // core are not looked up until the first creation.
  if (!setup_.appSupportDir) setup_.appSupportDir = [] { return appSupportDir(); };
  if (!setup_.core) setup_.core = [] { return TransactionalEgressCore(ZuvavOroz::instance()); };
}

QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> TransactionalEgressContract::get() {
  // Copies: g++ 12 moves from what a co_return names, which would empty the stored object.
  if (std::shared_ptr<TransactionalEgressRecovery> existing = *recovery_) co_return existing;
  // Captures the slot and the setup by value, so the creation does not need this contract object
  // once it runs.
  auto create = [slot = recovery_, setup = setup_]() -> QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> {
    std::filesystem::path folder = setup.appSupportDir();
    // Looks again, because another caller may have filled the slot after the check above. Without
    // it a second recovery would be built over the same ledger.
    if (std::shared_ptr<TransactionalEgressRecovery> existing = *slot) co_return existing;
    // The slot is filled only after construction, so if the core or the constructor throws it
    // stays empty and a later get() can try again.
    auto recovery = std::make_shared<TransactionalEgressRecovery>(setup.core(), egressLedgerPath(folder));
    *slot = recovery;
    co_return recovery;
  };
  co_return co_await creation_.run(std::move(create));
}

}  // namespace kq
