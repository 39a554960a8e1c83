#pragma once
// The check that the core speaks a client contract this build implements, run on every refresh of
// the capability and runtime status documents. It only logs, once per distinct combination of
// source, contract, minimum client contract and core version; it never blocks a connect.
// Thread-safe: the log function is called outside the lock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// The client contract implemented by this build.
inline constexpr int kClientContractVersion = 3;

class RuntimeContractCheck {
 public:
  using Log = std::function<void(std::string_view line)>;

  explicit RuntimeContractCheck(Log log = {});  // default: appLog

  // `label` names the document's source ("desktop-runtime-status", "desktop-capabilities");
  // `force` logs even a combination seen before.
  void check(std::string_view label, const nlohmann::ordered_json& document, bool force = false);

  std::optional<std::string> lastContractSignature() const;

 private:
  Log log_;
  mutable std::mutex mutex_;
  std::optional<std::string> lastContractSignature_;
};

// "core_version" of the runtime status, else of the capability document; none when neither has one.
std::optional<std::string> coreVersion(const std::optional<nlohmann::ordered_json>& runtimeStatus,
                                       const std::optional<nlohmann::ordered_json>& capabilities);

}  // namespace kq
