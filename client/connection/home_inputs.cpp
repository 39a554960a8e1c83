/*
 * Derives the connection flags from the shell's status and answers lookups on the node list and
 * the favourites.
 */
#include "client/connection/home_inputs.h"

#include <algorithm>

namespace kq {

HomeConnectionStatus HomeConnectionStatus::of(ShellStatus status, bool operationInProgress, bool cleanupPending,
                                              std::string statusMessage) {
  HomeConnectionStatus s;
  s.connected = status == ShellStatus::connected;
  s.disconnecting = status == ShellStatus::disconnecting;
  // An operation while connected sets busy and connected together, which is how an in-place switch
  // shows.
  s.busy = status == ShellStatus::connecting || (operationInProgress && !s.disconnecting);
  s.error = status == ShellStatus::error;
  s.cleanupPending = cleanupPending;
  s.statusMessage = std::move(statusMessage);
  return s;
}

const std::vector<ServerNode>& HomeNodeState::nodeList() const {
  // Static, so the returned reference stays valid after the call when there is no list.
  static const std::vector<ServerNode> none;
  return nodes ? *nodes : none;
}

bool HomeNodeState::isFavourite(const std::string& name) const {
  return std::find(favouriteNames.begin(), favouriteNames.end(), name) != favouriteNames.end();
}

}  // namespace kq
