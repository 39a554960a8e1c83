#pragma once
// The application's folders. Each is created on first use, private to the user (0700).
#include <filesystem>

namespace kq {

// QStandardPaths::AppDataLocation; tests point it elsewhere with setAppSupportDirForTesting.
std::filesystem::path appSupportDir();
// GenericDataLocation + "/Tessoran/logs".
std::filesystem::path logsDir();
// applicationDirPath() + "/data": what the install puts beside the executable (not created).
std::filesystem::path executableDataDir();
void setAppSupportDirForTesting(std::filesystem::path dir);

// Creates `dir` and its missing parents with mode 0700; an existing leaf is set to 0700.
// Throws FileSystemException.
void ensurePrivateDir(const std::filesystem::path& dir);

}  // namespace kq
