/*
 * Asks the reader afresh on each lookup and keeps no id, so information the reader drops is gone
 * at the next call.
 */
#include "client/lanes/session_state.h"

#include "client/secure_storage/auth_answer.h"

namespace kq {

SessionState& SessionState::instance() {
  static SessionState state;
  return state;
}

std::optional<std::string> SessionState::recentAccountId() const {
  if (!source_) return std::nullopt;
  const std::optional<nlohmann::ordered_json> info = source_();
  if (!info) return std::nullopt;
  return extractUserId(*info);
}

}  // namespace kq
