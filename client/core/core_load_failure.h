#pragma once
// Where the core library is looked for, how its path appears in log lines, and how a failed load
// is turned into a short machine reason.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/records/core_records.h"

namespace kq {

inline constexpr const char* kCoreLibraryFileName = "libzuvavoroz.so";
// The engine program the core runs, beside the library.
inline constexpr const char* kEngineProgramFileName = "xray";
// The core's route helper for TUN mode, beside the engine.
inline constexpr const char* kRouteHelperFileName = "zuvroute";

// The four candidate folders, in search order: data/dravi-rt, the packaged assets' platform
// folder, the packaged assets' folder, and the executable's folder.
std::vector<std::filesystem::path> libraryCandidateDirs(const std::filesystem::path& executableDir);

// A path under the executable folder is logged relative to it; any other only by its file name.
std::string libraryPathForLog(const std::filesystem::path& path, const std::filesystem::path& executableDir);

// "core_library_open_failed:os_error_126" and friends, from the stage and the error's text.
NativeCoreLoadFailure loadFailureReason(NativeCoreLoadStage stage, const std::string& errorText);
std::optional<std::string> sanitizeLoadFailureDetail(const std::string& text);
std::string loadFailureReasonText(const NativeCoreLoadFailure& failure);

}  // namespace kq
