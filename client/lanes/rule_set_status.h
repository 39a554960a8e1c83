#pragma once
// The core's answer to a rule-set status query ("dravi_rule_set_status"), as the lane artefact
// services read it: members that are not texts read as absent, the whole map is kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct RuleSetStatus {
  std::optional<std::string> state;
  std::optional<std::string> currentSha;
  std::optional<std::string> targetSha;
  std::optional<std::string> source;
  std::optional<std::string> admission;
  std::optional<std::string> lastError;
  std::optional<std::string> lastErrorReason;
  std::vector<std::string> warnings;
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();

  // None for a text that is not a JSON object.
  static std::optional<RuleSetStatus> parse(std::string_view text);

  bool ready() const { return state == "ready"; }
  bool busy() const { return state == "pending" || state == "building"; }
  bool openFailed() const { return state == "failed" && lastError == "format" && lastErrorReason == "open_failed"; }
};

}  // namespace kq
