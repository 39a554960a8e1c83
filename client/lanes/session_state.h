#pragma once
// The account the session saw recently: the one the session cache's user information names while
// that is fresh (the cache drops it after 300 s). Read where no signed-in account id is held yet,
// e.g. for the data scope and the device registration. The cache sits above this folder, so the
// wiring gives its reader.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

class SessionState {
 public:
  // The cached user information while fresh, none otherwise.
  using RecentUserInfo = std::function<std::optional<nlohmann::ordered_json>()>;

  explicit SessionState(RecentUserInfo source = {}) : source_(std::move(source)) {}
  static SessionState& instance();
  void setRecentUserInfo(RecentUserInfo source) { source_ = std::move(source); }

  // The first usable of the information's "id", "v2b_user_id", "uid", "uuid", "auth_data" and
  // "email"; none without fresh information or without a reader.
  std::optional<std::string> recentAccountId() const;

 private:
  RecentUserInfo source_;
};

}  // namespace kq
