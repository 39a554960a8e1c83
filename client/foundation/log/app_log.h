#pragma once
// The one application logger. Every line begins with the writer's tag in square brackets and a
// blank, e.g. appLog("[RootShell] shown"). Nothing is written unless a debug-log session is active
// (debug_log_session.h); then "[<UTC ISO-8601 time>Z] <text>" is sealed under the session key and
// appended to the session's log file, which is emptied first once it is larger than 2 MiB.
// Safe to call from any thread; never throws; lines of one process never interleave.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kq {

void appLog(std::string_view text) noexcept;

// The debug log file of a kind: "debug.log.enc" or, with `local`, "debug.local.log.enc", in the
// folder "Tessoran/logs" under the user's data folder (XDG data home on Linux, %APPDATA% on
// Windows); never the current directory. With `create` the folder and file are made. The result is
// cached per kind; a kind that failed to resolve is not retried by calls without `create`.
std::optional<std::filesystem::path> debugLogFile(bool create, bool local = false);

enum class WriteMode { write, append };
// Writes the text synchronously: write replaces the content, append adds at the end. Throws
// FileSystemException.
void writeTextFile(const std::filesystem::path& file, std::string_view text, WriteMode mode = WriteMode::write,
                   bool flush = false);

// Where appLog passes each line before sealing it: stderr until the start-up body, as its first
// step, sets an empty one, which discards.
using DebugPrint = std::function<void(std::string_view line)>;
void setDebugPrint(DebugPrint print);

inline constexpr std::uintmax_t kDebugLogResetBytes = 2'097'152;

// Tests: forget the cached debug log files so the next call resolves them again.
void resetDebugLogFileCacheForTesting();

}  // namespace kq
