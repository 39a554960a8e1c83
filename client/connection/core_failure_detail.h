#pragma once
// The first native or platform step that failed during a cleanup episode (or a start-up sweep):
// which step, the display code, and what the system program or the core said about it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

struct CoreFailureDetail {
  std::string code;  // display code, e.g. "KQ-C101"
  std::string step;  // "core_stop", "networking_teardown", "cleanup_exception", "<step>:<sub-command>"
  std::optional<std::string> service{};
  std::optional<std::int64_t> exitCode{};
  std::optional<std::string> stderrText{};  // trimmed and redacted by whoever fills it
  std::optional<std::string> error{};  // trimmed and redacted by whoever fills it

  // {"code", "step"(96)} plus "service"(64, trimmed), "exit_code", "stderr"(200), "error"(200)
  // where present and not empty; cuts count code points.
  nlohmann::ordered_json toMap() const;
  bool operator==(const CoreFailureDetail&) const = default;
};

}  // namespace kq
