/*
 * Reads a program's sealed debug log back for a test: the key made here goes to the program as
 * base64 in an environment entry, and the same key later opens the log line by line.
 */
#include "tools/test_support/debug_log_lines.h"

#include <fstream>
#include <optional>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"

namespace kq::test {

DebugLogKey countingDebugLogKey(std::uint8_t first) {
  DebugLogKey key{};
  // The cast wraps past 255: first = 250 gives 250 to 255, then 0 to 25.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

QString debugLogKeyEnvironment(const DebugLogKey& key) {
  return QStringLiteral("KQ_TEST_DEBUG_LOG_KEY=") +
         QString::fromStdString(base64Encode(std::span<const std::uint8_t>(key)));
}

std::vector<std::string> debugLogLines(const std::filesystem::path& home, const DebugLogKey& key) {
  std::vector<std::string> lines;
  std::ifstream sealed(home / "data" / "Tessoran" / "logs" / "debug.log.enc");
  // A line that openSealedLogLine gives no text for is skipped silently, so the result can be
  // shorter than the log.
  for (std::string line; std::getline(sealed, line);)
    if (std::optional<std::string> text = openSealedLogLine(line, key)) lines.push_back(*text);
  return lines;
}

std::string debugLogLinesWith(const std::filesystem::path& home, const DebugLogKey& key, const std::string& part) {
  std::string text;
  for (const std::string& line : debugLogLines(home, key))
    if (line.find(part) != std::string::npos) text += line + '\n';
  return text;
}

}  // namespace kq::test
