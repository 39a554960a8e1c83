#pragma once
// The host side of the core's transactional egress contract: the core's management entry points
// as the host calls them (TransactionalEgressCore), the one object per connection service that
// owns them together with the journal files and runs every stateful exchange with the core one at
// a time (TransactionalEgressRecovery), and its single-flight creation
// (TransactionalEgressContract). UI thread only; each core call runs on a worker of its own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/zuvavoroz_egress.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/system_route_enums.h"
#include "client/nodes/model/server_node.h"
#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/egress_management_responses.h"
#include "client/system_route/egress/egress_records.h"
#include "client/system_route/egress/egress_scopes.h"
#include "client/system_route/egress/egress_switch_result.h"

namespace kq {

class ZuvavOroz;

inline constexpr const char* kEgressIdentityEntryPoint = egress_abi::kIdentity;
inline constexpr const char* kEgressConfigureEntryPoint = egress_abi::kConfigure;
inline constexpr const char* kEgressArmEntryPoint = egress_abi::kArm;
inline constexpr const char* kEgressSwitchEntryPoint = egress_abi::kSwitch;
inline constexpr const char* kEgressAckEntryPoint = egress_abi::kAck;
inline constexpr const char* kEgressRecoveryEntryPoint = egress_abi::kRecovery;

// Each operation yields the core's decoded answer, or none (no library, a legacy core, a null,
// non-object or non-JSON answer); the readers of egress_management_responses.h turn none into
// their error.
class TransactionalEgressCore {
 public:
  // (entry point, request text or none for the recovery call) -> answer.
  using Call = std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(std::string, std::optional<std::string>)>;

  // Through ZuvavOroz::callTransactionalJson; `core` outlives this object.
  explicit TransactionalEgressCore(ZuvavOroz& core);
  explicit TransactionalEgressCore(Call call) : call_(std::move(call)) {}

  QCoro::Task<std::optional<nlohmann::ordered_json>> configure(std::string request);
  QCoro::Task<std::optional<nlohmann::ordered_json>> identity(std::string request);
  QCoro::Task<std::optional<nlohmann::ordered_json>> arm(std::string request);
  QCoro::Task<std::optional<nlohmann::ordered_json>> switchEgress(std::string request);
  QCoro::Task<std::optional<nlohmann::ordered_json>> acknowledge(std::string request);
  QCoro::Task<std::optional<nlohmann::ordered_json>> recovery();

 private:
  Call call_;
};

// Builds the identity request text for a node, pinned to the dial address when one is given.
using EgressOutboundTextBuilder =
    std::function<std::string(const ServerNode& node, const std::optional<std::string>& dialAddress)>;
// The candidate nodes of a recovery; may throw (a superseded recovery does).
using EgressNodeLoader = std::function<QCoro::Task<std::vector<ServerNode>>()>;
// Makes the node the selected one; true when that succeeded.
using EgressApplyStep = std::function<QCoro::Task<bool>(ServerNode node)>;

class TransactionalEgressRecovery {
 public:
  // The selected-node file lies beside the ledger; both go through `journal`.
  TransactionalEgressRecovery(TransactionalEgressCore core, std::filesystem::path ledgerPath,
                              EgressJournalPtr journal = EgressJournal::standard());
  TransactionalEgressRecovery(const TransactionalEgressRecovery&) = delete;
  TransactionalEgressRecovery& operator=(const TransactionalEgressRecovery&) = delete;

  TransactionalEgressCore& core() { return core_; }
  const std::filesystem::path& ledgerPath() const { return ledgerPath_; }
  const std::filesystem::path& selectedNodePath() const { return selectedNodePath_; }

  // Runs `operation` (a callable returning a QCoro::Task) after every operation handed in before
  // it has finished, successfully or not; the caller gets this operation's own result or failure.
  // Configure, recovery, acknowledgements, selected-node work and the host side of a switch all go
  // through here, so none of them interleaves with another.
  template <typename F>
  auto serialize(F operation) {
    return queue_.enqueue(std::move(operation));
  }

  // Binds the core to the identity's scope (serialised); throws as EgressConfigureResult does.
  QCoro::Task<EgressConfigureResult> configure(EgressIdentity identity);

  // All of the following run inside serialize(); callers never nest them in serialize().

  // Start-up recovery: makes the core's transactional state and the ledger agree for the
  // identity's scope. Never throws: any failure answers blocked (logged), leaving the ledger as
  // its last successful step left it.
  QCoro::Task<TransactionalEgressStartupRecovery> recover(EgressOutboundTextBuilder outboundText, EgressNodeLoader nodes,
                                                           EgressApplyStep apply, EgressIdentity identity);
  // The selected-node record of a node after a full connect.
  QCoro::Task<void> writeSelectedNode(ServerNode node, EgressIdentity identity);
  // The host's bookkeeping of a committed switch is done: its intent goes applied and is
  // acknowledged. StateError when the ledger holds no committed intent of that generation.
  QCoro::Task<void> commitApplied(NativeEgressSwitchResult result);
  // Re-applies the recorded selection (a legacy core has no transactional state to settle).
  QCoro::Task<void> replaySelectedNodeSerialized(EgressNodeLoader nodes, EgressApplyStep apply, EgressIdentity identity);
  // One transactional switch to `node`, each step recorded in the ledger before the next core
  // call. Throws TransactionalEgressReplayException, whose may-have-mutated flag is set once the
  // pending intent was written. Without coreAcceptsSessionIds no session id is sent.
  QCoro::Task<NativeEgressSwitchResult> hostReplaySwitch(std::optional<std::string> sessionId,
                                                         std::optional<std::string> dialAddress, ServerNode node,
                                                         std::string operationId, std::string outboundText,
                                                         EgressIdentity identity, bool coreAcceptsSessionIds);

  TransactionalEgressJournalHandle journal() const { return journal_; }
  const SelectedNodeFile& selectedNodeFile() const { return selected_; }

 private:
  // The bodies, run directly inside the queue.
  QCoro::Task<TransactionalEgressStartupRecovery> recoverDirect(EgressOutboundTextBuilder outboundText,
                                                                EgressNodeLoader nodes, EgressApplyStep apply,
                                                                EgressIdentity identity);
  QCoro::Task<TransactionalEgressStartupRecovery> recoverSteps(EgressOutboundTextBuilder outboundText,
                                                               EgressNodeLoader nodes, EgressApplyStep apply,
                                                               EgressIdentity identity);
  QCoro::Task<void> replaySelectedNode(EgressNodeLoader nodes, EgressApplyStep apply, EgressIdentity identity);
  QCoro::Task<void> acknowledge(EgressIntent intent, EgressAckDisposition disposition);
  QCoro::Task<void> ensureClean();
  QCoro::Task<void> removeAllIntents();
  QCoro::Task<void> commitAppliedDirect(NativeEgressSwitchResult result);
  QCoro::Task<NativeEgressSwitchResult> hostReplaySwitchDirect(std::optional<std::string> sessionId,
                                                               std::optional<std::string> dialAddress, ServerNode node,
                                                               std::string operationId, std::string outboundText,
                                                               EgressIdentity identity, bool coreAcceptsSessionIds,
                                                               std::shared_ptr<bool> intentWritten);

  TransactionalEgressCore core_;
  std::filesystem::path ledgerPath_;
  std::filesystem::path selectedNodePath_;
  TransactionalEgressJournalHandle journal_;
  SelectedNodeFile selected_;
  SerialQueue queue_;
};

// Creates the recovery object once: concurrent callers share one creation; a failed creation
// stores nothing and reaches its callers, and the next call starts again.
class TransactionalEgressContract {
 public:
  struct Setup {
    std::function<std::filesystem::path()> appSupportDir;  // may throw; default appSupportDir()
    std::function<TransactionalEgressCore()> core;         // default: over ZuvavOroz::instance()
  };
  explicit TransactionalEgressContract(Setup setup = {});

  QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> get();
  // The object when it exists (no creation).
  std::shared_ptr<TransactionalEgressRecovery> existing() const { return *recovery_; }

 private:
  Setup setup_;
  // Shared with a creation in flight, which may outlive this holder.
  std::shared_ptr<std::shared_ptr<TransactionalEgressRecovery>> recovery_ =
      std::make_shared<std::shared_ptr<TransactionalEgressRecovery>>();
  SingleFlightTask<std::shared_ptr<TransactionalEgressRecovery>> creation_;
};

}  // namespace kq
