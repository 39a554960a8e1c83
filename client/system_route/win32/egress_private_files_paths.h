#pragma once
// Windows path rules for the egress journal's private files, on UTF-8 texts (plain C++, so the
// Linux build tests them too).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::win32 {

// The normalised form of a full path: a drive path "C:\..." or a UNC path "\\server\share\...";
// "/" becomes "\", repeated separators, "." and ".." are resolved ("..": never above the root),
// and there is no trailing separator except on the root ("C:\", "\\server\share\"). Nullopt for
// a relative, drive-relative ("C:x") or device ("\\?\", "\\.\") path.
std::optional<std::string> normalisedWindowsPath(std::string_view path);

// The folder of a normalised path; the root is its own parent.
std::string windowsParentPath(const std::string& normalised);

// The normalised path's last component; empty for a root.
std::string windowsFileName(const std::string& normalised);

// The root, then each folder down to the normalised path itself.
std::vector<std::string> windowsPathChain(const std::string& normalised);

}  // namespace kq::win32
