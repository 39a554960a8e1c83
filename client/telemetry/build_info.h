#pragma once
// The identity of the running client that events, crash reports and diagnostics carry: a small
// text map whose every value passed its pattern, so a malformed build setting or platform answer
// is left out instead of sent.
#include <functional>
#include <utility>
#include <vector>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

// Keys in their wire order.
using BuildInfoMap = std::vector<std::pair<std::string, std::string>>;

// What the map is made of. The two readers may throw: a failure counts as an absent value.
struct BuildInfoSources {
  std::string appVersion;
  std::string buildNumber;
  std::string buildCommit;
  std::string coreHash;
  std::string channel;
  std::string platform;
  std::function<std::optional<std::string>()> coreVersion;  // none until the core reported it
  std::function<std::optional<std::string>()> osVersion;

  // This build's settings and platform word; the readers are the caller's.
  static BuildInfoSources ofThisBuild();
};

// Computed afresh on every call. Never throws.
BuildInfoMap collectBuildInfo(const BuildInfoSources& sources);

// A copy of `data` (an object, or null for none) with every build-info key it lacks; present keys
// keep their values.
nlohmann::ordered_json withBuildInfo(const nlohmann::ordered_json& data, const BuildInfoMap& info);

}  // namespace kq
