#pragma once
// The debug log of a program a test started with a debug-log session (debug_log_session_at_load.cpp
// begins one under the key in KQ_TEST_DEBUG_LOG_KEY): its lines opened, for a test to check or to
// print beside a failure.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QtCore/QString>

namespace kq::test {

using DebugLogKey = std::array<std::uint8_t, 32>;

// A key of 32 bytes counting up from `first`: each test its own, so no test opens another's log.
DebugLogKey countingDebugLogKey(std::uint8_t first);

// The environment entry that begins the session under `key`.
QString debugLogKeyEnvironment(const DebugLogKey& key);

// The opened lines of the log in `home`'s data folder, oldest first; none when there is no log.
std::vector<std::string> debugLogLines(const std::filesystem::path& home, const DebugLogKey& key);

// The lines that hold `part`, one a line.
std::string debugLogLinesWith(const std::filesystem::path& home, const DebugLogKey& key, const std::string& part);

}  // namespace kq::test
