/*
 * Builds the status lines from a localization table that may be null. One group of methods takes
 * the table's wording and falls back to an English literal; the other chooses between Chinese and
 * English literals through chinese(). Texts that name a node extend connecting() or connected(),
 * so a change to those shows in both forms. The free function at the end reduces cleanup, connect
 * and status to one presentation action and keeps no state.
 */
#include "client/connection/connection_status_texts.h"

#include "client/foundation/l10n/app_locale.h"
#include "client/foundation/l10n/app_localizations.h"

namespace kq {

// A null table gives false, so the literals chosen through this check come out in English, like
// the fallbacks of the table-backed texts.
bool ConnectionStatusTexts::chinese() const { return texts_ && isChineseUi(texts_->localeName()); }

std::string ConnectionStatusTexts::connecting() const {
  return texts_ ? std::string(texts_->connecting()) : "Connecting...";
}

std::string ConnectionStatusTexts::connectingTo(std::string_view nodeName) const {
  return connecting() + " " + std::string(nodeName) + "...";
}

std::string ConnectionStatusTexts::connected() const {
  return texts_ ? std::string(texts_->connected()) : "Connected";
}

// RouteMode::global is the one mode tested for; anything else is shown as "Rule".
std::string ConnectionStatusTexts::connectedTo(std::string_view nodeName, RouteMode routeMode) const {
  // The route label is literal in every language.
  return connected() + " " + std::string(nodeName) + " (" + (routeMode == RouteMode::global ? "Global" : "Rule") + ")";
}

std::string ConnectionStatusTexts::disconnecting() const {
  // The table supplies the bare word, so the dots are appended for both sources; making both
  // branches std::string is what allows the append.
  return (texts_ ? std::string(texts_->disconnect()) : std::string("Disconnect")) + "...";
}

std::string ConnectionStatusTexts::disconnected() const {
  return texts_ ? std::string(texts_->disconnected()) : "Disconnected";
}

std::string ConnectionStatusTexts::waitingForPorts(const std::vector<int>& ports) const {
  std::string joined;
  // The separator is chosen before the append, while joined is still empty for the first port:
  // {21080, 21081} becomes "21080, 21081", with no leading comma.
  for (int port : ports) joined += (joined.empty() ? "" : ", ") + std::to_string(port);
  return texts_ ? texts_->waitingForLocalProxyPortTo(joined) : "Waiting for local proxy port " + joined + " to be released…";
}

std::string ConnectionStatusTexts::installingNetworkDriver() const {
  return chinese() ? "正在安装网络驱动，请稍候…" : "Installing network driver, please wait…";
}

std::string ConnectionStatusTexts::switchSuperseded() const {
  return chinese() ? "该切换已被更新的请求取代，原节点保持连接。"
                   : "This switch was superseded; the previous node remains connected.";
}

std::string ConnectionStatusTexts::switchPreflightFailed() const {
  return chinese() ? "新节点预检失败，原节点保持连接。" : "The new node failed preflight; the previous node remains connected.";
}

std::string ConnectionStatusTexts::subscriptionExpired() const {
  return texts_ ? std::string(texts_->yourSubscriptionHasExpiredRenewIt())
                : "Your subscription has expired. Renew it to restore server access.";
}

std::string ConnectionStatusTexts::trafficExhausted() const {
  return texts_ ? std::string(texts_->yourTrafficAllowanceHasBeenUsed())
                : "Your traffic allowance has been used up. Renew or add traffic to reconnect.";
}

std::string ConnectionStatusTexts::noServers() const {
  return texts_ ? std::string(texts_->noServersAvailable()) : "No servers available";
}

CleanupPendingUiAction cleanupPendingUiAction(bool cleanupPending, bool connectInFlight, ShellStatus status) {
  if (cleanupPending) {
    return connectInFlight ? CleanupPendingUiAction::presentReconnecting : CleanupPendingUiAction::presentDisconnecting;
  }
  // Reached once no cleanup is pending. A connect in flight yields hold even while disconnecting
  // is shown, so the disconnect is not completed underneath it.
  return !connectInFlight && status == ShellStatus::disconnecting ? CleanupPendingUiAction::completeDisconnect
                                                                  : CleanupPendingUiAction::hold;
}

}  // namespace kq
