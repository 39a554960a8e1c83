// NodeChoice's state and what the shell's node load does with it: the stored list, the refresh
// flag and completion, and the recorded load failure.
#include "client/nodes/node_choice.h"

#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_locale.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/nodes/node_refresh.h"
#include "client/settings/settings_service.h"

namespace kq {

// Holds the state that a node load fills and the picker reads. A load opens with beginRefresh,
// stores its outcome through setNodes or handleLoadError and closes with endRefresh, which
// releases whoever waits on the shared completion. The state changes even while the shell is
// hidden; rebuilds and notices are held back by mounted(). clock_ refers to the object behind
// parts_.clock, so that pointer must be set and parts_ must stay declared ahead of clock_.
NodeChoice::NodeChoice(NodeChoiceHost& host, NodeChoiceParts parts)
    : host_(host), parts_(std::move(parts)), clock_(*parts_.clock) {}

// Waiting coroutines hold their own copy of this shared flag, so they can see that the object is
// gone before they touch a member.
NodeChoice::~NodeChoice() { *alive_ = false; }

const AppLocalizations& NodeChoice::texts() const {
  static const AppLocalizationsEn english;
  return parts_.texts ? *parts_.texts : english;
}

bool NodeChoice::mounted() const { return *alive_ && host_.mounted(); }

bool NodeChoice::chinese() const { return parts_.texts && isChineseUi(parts_.texts->localeName()); }

void NodeChoice::debug(const std::string& line) const {
  if (parts_.debugLog) parts_.debugLog(line);
}

std::vector<std::string> NodeChoice::favouriteNames() const {
  return parts_.settings ? parts_.settings->favourites() : std::vector<std::string>{};
}

std::optional<double> NodeChoice::latencyMultiplier() const {
  return parts_.latencyMultiplier ? parts_.latencyMultiplier() : std::nullopt;
}

std::optional<int> NodeChoice::shownLatency(const ServerNode& node) const {
  return displayedLatency(node, latencyMultiplier());
}

void NodeChoice::setNodes(std::optional<std::vector<ServerNode>> list) {
  // Null means no list yet, an empty vector a list without nodes. A fresh vector is allocated
  // instead of changing the old one, because a running latency test still writes through pointers
  // into it.
  nodes_ = list ? std::make_shared<std::vector<ServerNode>>(std::move(*list)) : nullptr;
  // The picker shows the stored list whatever the sampled comparison made of it.
  pickerRevision_.set(pickerRevision_.value() + 1);
}

Completer<void> NodeChoice::beginRefresh() {
  refreshCompletion_.emplace();
  refreshing_ = true;
  if (mounted()) host_.rebuild();
  return *refreshCompletion_;
}

std::optional<SharedTask<void>> NodeChoice::refreshDone() const {
  if (!refreshCompletion_) return std::nullopt;
  return refreshCompletion_->future();
}

Completer<void> NodeChoice::refreshCompletion() {
  if (!refreshCompletion_) refreshCompletion_.emplace();
  return *refreshCompletion_;
}

void NodeChoice::endRefresh(Completer<void> completion, bool clearFlag) {
  if (clearFlag) {
    refreshing_ = false;
    if (mounted()) host_.rebuild();
  }
  // The flag is already down when waiters resume. The member is dropped only if it is completed
  // itself, so ending an older completion does not forget a newer one.
  if (!completion.isCompleted()) completion.complete();
  if (refreshCompletion_ && refreshCompletion_->isCompleted()) refreshCompletion_.reset();
}

void NodeChoice::clearLoadError() {
  loadFailed_ = false;
  loadErrorCode_.reset();
  loadErrorMessage_.reset();
  loadErrorTraceId_.reset();
}

bool NodeChoice::handleLoadError(const std::exception_ptr& error) {
  // A superseded load returns before anything is written, so an earlier recorded failure stays as
  // it was.
  const std::string category = ErrorCategory::of(error).type();
  if (category == "subscription_fetch_superseded" || category == "user_data_superseded") return false;
  PresentOptions options;
  options.context = "node-refresh";
  const UserVisibleError presented = presentError(error, std::nullopt, options);
  const bool shown = mounted();
  loadFailed_ = true;
  loadErrorCode_ = presented.code;
  loadErrorTraceId_ = presented.traceId;
  const std::optional<std::string> engine = shown ? NodeRefresh::engineFailureText(error, texts()) : std::nullopt;
  loadErrorMessage_ = engine.value_or(presented.message);
  // A rejection that arrives while the shell is hidden is recorded above but not handed on.
  if (shown && NodeRefresh::isSessionRejection(error)) {
    if (parts_.raiseSessionTeardownEpoch) parts_.raiseSessionTeardownEpoch();
    NodeRefresh::dispatchError(parts_.onSessionRejected, parts_.onLogout, error);
  }
  return true;
}

void NodeChoice::clearNodesForRevokedAccess(const std::string& message) {
  setNodes(std::vector<ServerNode>{});
  host_.selectNode(std::nullopt);
  // The list and the selection are cleared by now, so a hidden shell keeps no revoked nodes
  // either.
  if (!mounted()) return;
  host_.showStatusError(message);
  host_.rebuild();
  host_.notify(NodeNotice::warning, message);
}

}  // namespace kq
