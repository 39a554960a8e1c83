#pragma once
// Files of the core that must survive a crash: each write makes a new file, flushes it and renames
// it over the old one, then flushes the folder, so a crash leaves either the old or the new text.
#include <string>

namespace zuv {

// Throws std::runtime_error when the text cannot be made durable; the old file then stays.
void replaceFileDurably(const std::string& path, const std::string& text);
// Removes the file (when there is one) and flushes its folder.
void removeFileDurably(const std::string& path);

}  // namespace zuv
