#pragma once
// The ".tmp" and ".bak" companions both telemetry outboxes rewrite their file through: the new
// copy is written to ".tmp", the old file moved to ".bak", ".tmp" moved in, ".bak" deleted. A
// crash anywhere in between leaves companions that the next read resolves.
#include <filesystem>
#include <string_view>

namespace kq {

std::filesystem::path outboxCompanion(const std::filesystem::path& file, std::string_view suffix);
bool outboxFileExists(const std::filesystem::path& p);
// FileSystemException when the file exists and cannot be deleted.
void removeOutboxFileIfExists(const std::filesystem::path& p);
void renameOutboxFile(const std::filesystem::path& from, const std::filesystem::path& to);
// With the file missing, the ".tmp" (complete once renaming the file aside began, so the newer
// copy) or else the ".bak" becomes the file; with the file present both companions go.
void recoverOutboxSideFiles(const std::filesystem::path& file);
// Creates `p` anew with `bytes` and flushes it to disk.
void writeOutboxFileDurably(const std::filesystem::path& p, std::string_view bytes);

}  // namespace kq
