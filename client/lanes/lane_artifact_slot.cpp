/*
 * Passes calls for one named rule set on to the core, adding the slot's name to each. The core is
 * reached through a set of closures and the owner through two questions. An unset hook is tested
 * before it is called and reads as none or as not supported.
 */
#include "client/lanes/lane_artifact_slot.h"

#include <utility>

#include "client/core/zuvavoroz.h"

namespace kq {

// The closures hold the core by reference, so it must outlive every copy of them.
LaneRuleSetCalls LaneRuleSetCalls::of(ZuvavOroz& core) {
  return {
      [&core](const std::string& name, const std::string& text) { return core.reloadRuleSetInline(name, text); },
      [&core](const std::string& name, const std::string& path, const std::string& key, const std::string& options) {
        return core.reloadRuleSetFile(name, path, key, options);
      },
      [&core](const std::string& name) { return core.ruleSetStatus(name); },
      [&core] {
        // One absent function makes the whole group count as unbound, even trim, which has no
        // closure here.
        return core.loaded() && core.hasSlot("dravi_reload_rule_set_file") && core.hasSlot("dravi_reload_rule_set_inline") &&
               core.hasSlot("dravi_rule_set_status") && core.hasSlot("dravi_rule_set_trim");
      },
  };
}

LaneArtifactSlot::LaneArtifactSlot(std::string name, LaneRuleSetCalls calls, LaneArtifactSlotOwner owner)
    : name_(std::move(name)), calls_(std::move(calls)), owner_(std::move(owner)) {}

std::optional<std::int64_t> LaneArtifactSlot::reloadInline(const std::string& text) const {
  return calls_.reloadInline ? calls_.reloadInline(name_, text) : std::nullopt;
}

std::optional<std::int64_t> LaneArtifactSlot::reloadFile(const std::string& path, const std::string& rawSha256,
                                                         const std::string& optionsJson) const {
  return calls_.reloadFile ? calls_.reloadFile(name_, path, rawSha256, optionsJson) : std::nullopt;
}

std::optional<std::string> LaneArtifactSlot::status() const {
  return calls_.status ? calls_.status(name_) : std::nullopt;
}

bool LaneArtifactSlot::isSupported() const {
  // The slot's name picks the plan: "lane-ip" asks with true, any other name with false.
  return owner_.hasRunningSession && owner_.hasRunningSession() && owner_.holdsLanePlan &&
         owner_.holdsLanePlan(name_ == kLaneIpSlot) && calls_.bound && calls_.bound();
}

}  // namespace kq
