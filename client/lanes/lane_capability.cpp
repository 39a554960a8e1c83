/*
 * Turns a platform name and a core version into lane features with their levels, and answers
 * questions about the result. Version texts become three numbers first, and each threshold goes
 * through coreVersionAtLeast(), so an unreadable version fails every test and ends with no
 * declaration. The build's own declaration is computed once from the shipped version and is what
 * the two yes-or-no checks read, while the JSON form and the level lookup take whichever
 * declaration they are given.
 */
#include "client/lanes/lane_capability.h"

#include <regex>

namespace kq {

std::optional<std::array<int, 3>> parseCoreVersion(std::string_view text) {
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const std::string part = m[i + 1].str();
    // Nine digits at most keep std::stoi within int: 999999999 fits, while ten digits could throw.
    if (part.size() > 9) return std::nullopt;
    out[static_cast<std::size_t>(i)] = std::stoi(part);
  }
  return out;
}

bool coreVersionAtLeast(std::string_view version, std::string_view minimum) {
  const auto have = parseCoreVersion(version);
  const auto need = parseCoreVersion(minimum);
  if (!have || !need) return false;
  // Arrays compare from the left, so 2.32.10 ranks above 2.32.9, which a text comparison would get
  // wrong.
  return *have >= *need;
}

bool shippedCoreAtLeast(std::string_view minimum) { return coreVersionAtLeast(kShippedCoreVersion, minimum); }

std::optional<LaneCapabilityDeclaration> laneCapabilityDeclarationFor(std::string_view platform,
                                                                      std::string_view coreVersion) {
  const bool known = platform == "Android" || platform == "Windows" || platform == "macOS" || platform == "Linux";
  if (!known || !coreVersionAtLeast(coreVersion, "2.32.10")) return std::nullopt;
  // The thresholds rise, so each return covers a band: 2.34.99 passes 2.33.0, fails 2.35.0 and
  // gets entry_lanes 2 without lane_ip.
  if (!coreVersionAtLeast(coreVersion, "2.33.0")) return LaneCapabilityDeclaration{{"entry_lanes", 1}};
  if (!coreVersionAtLeast(coreVersion, "2.35.0")) return LaneCapabilityDeclaration{{"entry_lanes", 2}};
  return LaneCapabilityDeclaration{{"entry_lanes", 2}, {"lane_ip", 1}};
}

const std::optional<LaneCapabilityDeclaration>& laneCapabilityDeclaration() {
#if defined(_WIN32)
  static const auto declaration = laneCapabilityDeclarationFor("Windows", kShippedCoreVersion);
#elif defined(__linux__)
  static const auto declaration = laneCapabilityDeclarationFor("Linux", kShippedCoreVersion);
#else
  // Builds for neither Windows nor Linux keep this empty, so their levels read as 0.
  static const std::optional<LaneCapabilityDeclaration> declaration;
#endif
  return declaration;
}

std::optional<nlohmann::ordered_json> laneCapabilityJson(const std::optional<LaneCapabilityDeclaration>& declaration) {
  if (!declaration) return std::nullopt;
  // Declared in the panel's order: entry_lanes before lane_ip.
  nlohmann::ordered_json caps = nlohmann::ordered_json::object();
  for (const char* name : {"entry_lanes", "lane_ip"})
    if (const auto it = declaration->find(name); it != declaration->end()) caps[name] = it->second;
  return caps;
}

int laneCapabilityLevel(const std::optional<LaneCapabilityDeclaration>& declaration, const std::string& name) {
  if (!declaration) return 0;
  const auto it = declaration->find(name);
  return it == declaration->end() ? 0 : it->second;
}

// Level 1, which core 2.32.10 gets, is not enough here.
bool hasEntryLanesCapability() { return laneCapabilityLevel(laneCapabilityDeclaration(), "entry_lanes") == 2; }
bool hasLaneIpCapability() { return laneCapabilityLevel(laneCapabilityDeclaration(), "lane_ip") == 1; }

}  // namespace kq
