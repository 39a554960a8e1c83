#include "client/connection/connect_intent.h"

#include <algorithm>

#include "client/foundation/classify/request_ids.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/model/server_node.h"

namespace kq {

namespace {

bool isIntentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool isIntentText(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), isIntentChar);
}

}  // namespace

std::string limitIntentText(std::string_view text, std::size_t max) {
  std::string value = toLowerAscii(trimView(text));
  return isIntentText(value, max) ? value : "unknown";
}

ConnectIntentRegistry::ConnectIntentRegistry(Clock& clock) : clock_(clock) {}

ConnectIntentRegistry& ConnectIntentRegistry::instance() {
  static ConnectIntentRegistry registry;
  return registry;
}

ConnectIntent ConnectIntentRegistry::registerIntent(std::string_view platform, std::string_view routeMode,
                                                    std::string_view tunnelMode, const ServerNode* node,
                                                    std::optional<std::string> requestedId) {
  ConnectIntent intent;
  intent.nodeId = node ? node->stableNodeId() : "pending";
  intent.protocol = node ? limitIntentText(node->protocol(), 32) : "pending";
  intent.routeMode = limitIntentText(routeMode, 16);
  intent.tunnelMode = limitIntentText(tunnelMode, 32);
  intent.platform = limitIntentText(platform, 32);
  intent.createdAt = clock_.now();

  std::lock_guard lock(mutex_);
  const auto isTaken = [&](const std::string& id) {
    return (active_ && active_->id == id) ||
           std::any_of(pending_.begin(), pending_.end(), [&](const ConnectIntent& p) { return p.id == id; });
  };
  if (requestedId && isIntentText(*requestedId, 128) && !isTaken(*requestedId)) {
    intent.id = std::move(*requestedId);
  } else {
    do intent.id = makeOperationTag("connection-session");
    while (isTaken(intent.id));
  }
  pending_.push_back(intent);
  return intent;
}

std::optional<ConnectIntent> ConnectIntentRegistry::claim(const std::string& id, std::optional<std::string> opId) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const ConnectIntent& p) { return p.id == id; });
  if (it == pending_.end()) return std::nullopt;
  ConnectIntent claimed = std::move(*it);
  pending_.erase(it);
  claimed.claimedAt = clock_.now();
  claimed.opId = std::move(opId);
  std::optional<ConnectIntent> previous = std::move(active_);
  active_ = std::move(claimed);
  return previous;
}

bool ConnectIntentRegistry::setNode(const std::string& id, const ServerNode& node) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const ConnectIntent& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  it->nodeId = node.stableNodeId();
  it->protocol = limitIntentText(node.protocol(), 32);
  return true;
}

bool ConnectIntentRegistry::withdraw(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const ConnectIntent& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

ConnectIntent* ConnectIntentRegistry::current() {
  if (!pending_.empty()) return &pending_.back();
  return active_ ? &*active_ : nullptr;
}

const ConnectIntent* ConnectIntentRegistry::current() const {
  return const_cast<ConnectIntentRegistry*>(this)->current();
}

std::optional<std::string> ConnectIntentRegistry::currentSessionId() const {
  std::lock_guard lock(mutex_);
  const ConnectIntent* intent = current();
  return intent ? std::optional<std::string>(intent->id) : std::nullopt;
}

std::optional<std::int64_t> ConnectIntentRegistry::nextEventSequence() {
  std::lock_guard lock(mutex_);
  ConnectIntent* intent = current();
  if (!intent) return std::nullopt;
  return intent->eventSequence++;
}

std::optional<ConnectIntent> ConnectIntentRegistry::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::optional<ConnectIntent> ConnectIntentRegistry::pending(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const ConnectIntent& intent : pending_)
    if (intent.id == id) return intent;
  return std::nullopt;
}

PendingOperationSnapshot ConnectIntentRegistry::drain() {
  std::lock_guard lock(mutex_);
  PendingOperationSnapshot snapshot{std::move(active_), std::move(pending_)};
  active_.reset();
  pending_.clear();
  return snapshot;
}

}  // namespace kq
