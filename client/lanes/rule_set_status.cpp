/*
 * Turns the core's answer into a RuleSetStatus without throwing on malformed JSON: the parser is
 * told to return a discarded value, which ends as none. Each known member is then read leniently,
 * so one of the wrong type costs only itself.
 */
#include "client/lanes/rule_set_status.h"

#include <utility>

namespace kq {

namespace {

std::optional<std::string> text(const nlohmann::ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<RuleSetStatus> RuleSetStatus::parse(std::string_view answer) {
  auto value = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  RuleSetStatus status;
  status.state = text(value, "state");
  status.currentSha = text(value, "current_sha");
  status.targetSha = text(value, "target_sha");
  status.source = text(value, "source");
  status.admission = text(value, "admission");
  status.lastError = text(value, "last_error");
  status.lastErrorReason = text(value, "last_error_reason");
  if (auto it = value.find("warnings"); it != value.end() && it->is_array()) {
    // Entries that are not texts are dropped one by one: ["a", 3, "b"] leaves "a" and "b".
    for (const auto& warning : *it) {
      if (warning.is_string()) status.warnings.push_back(warning.get<std::string>());
    }
  }
  // Moved last, because the reads above still need the map.
  status.raw = std::move(value);
  return status;
}

}  // namespace kq
