#pragma once
// Small helpers of the core start: the sweep of configuration files that earlier runs left in the
// system temporary folder, and the JSON text of a value.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

inline constexpr const char* kStaleCoreConfigPrefix = "dravi_cfg_";

// Removes the entries of `dir` whose names begin with "dravi_cfg_". The folder is shared with
// every user, so only regular files and folders owned by this user go; links are never followed
// (a link of that name stays, and so does what it points at). An entry that cannot be removed is
// skipped; a folder that cannot be listed ends the sweep. Answers how many entries went.
int sweepStaleCoreConfigs(const std::filesystem::path& dir);

// None for null; a text trimmed, none when empty; anything else its JSON text (none when it
// cannot be encoded).
std::optional<std::string> toJsonString(const nlohmann::ordered_json& value);

}  // namespace kq
