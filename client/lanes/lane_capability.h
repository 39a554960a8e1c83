#pragma once
// Which lane features the client declares to the panel: fixed by the platform and by the version
// of the native core the build ships with (not the loaded library's).
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

inline constexpr std::string_view kShippedCoreVersion = "2.37.1";

using LaneCapabilityDeclaration = std::map<std::string, int>;

std::optional<std::array<int, 3>> parseCoreVersion(std::string_view text);
bool coreVersionAtLeast(std::string_view version, std::string_view minimum);
bool shippedCoreAtLeast(std::string_view minimum);

// The declaration of a platform ("Android", "Windows", "macOS", "Linux") and a core version.
std::optional<LaneCapabilityDeclaration> laneCapabilityDeclarationFor(std::string_view platform,
                                                                      std::string_view coreVersion);
// This build's declaration: the same for the whole run.
const std::optional<LaneCapabilityDeclaration>& laneCapabilityDeclaration();
// The "caps" object of the entry pool requests; none without a declaration.
std::optional<nlohmann::ordered_json> laneCapabilityJson(const std::optional<LaneCapabilityDeclaration>& declaration);

int laneCapabilityLevel(const std::optional<LaneCapabilityDeclaration>& declaration, const std::string& name);
// entry_lanes 2: rule sets, lane-rules headers and signals, the lane split capability check.
bool hasEntryLanesCapability();
// lane_ip 1: the lane IP set service and descriptors.
bool hasLaneIpCapability();

}  // namespace kq
