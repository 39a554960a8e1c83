#pragma once
// Opens the application library from the "data" folder beside the executable, only by its
// absolute, verified path: a regular file inside that folder (after resolving links), owned by
// root or by us, and writable by nobody else.
#include <filesystem>
#include <string>

#include "runner/embedding/app_entry.h"

namespace kq {

inline constexpr char kAppLibraryFileName[] = "libapp.so";

struct LoadedAppLibrary {
  AppEntryFunction entry = nullptr;  // null on failure
  std::string error;
};

// Checks `file` as described above; returns its resolved path, or "" with `error` set.
std::filesystem::path verifiedLibraryPath(const std::filesystem::path& dataDir, const std::string& fileName,
                                          std::string& error);

// The library stays loaded for the life of the process.
LoadedAppLibrary loadAppLibrary(const std::filesystem::path& dataDir);

// <folder of the running executable>/data, from /proc/self/exe. A name apart from foundation's
// executableDataDir, which asks Qt: bramo links both libraries, and one name was two definitions.
std::filesystem::path runnerDataDir();

}  // namespace kq
