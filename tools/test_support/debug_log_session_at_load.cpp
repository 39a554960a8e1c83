// Linked only into the application library of a process test: begins a debug-log session as the
// library loads, as a support unlock would later in a run, so the test sees where the lines of a
// session go. The session key is the base64 text in KQ_TEST_DEBUG_LOG_KEY; without one no session
// begins.
#include <algorithm>
#include <cstdlib>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/text/byte_text.h"

namespace {

[[maybe_unused]] const bool sessionBegun = [] {
  const char* text = std::getenv("KQ_TEST_DEBUG_LOG_KEY");
  const auto bytes = text ? kq::base64Decode(text) : std::nullopt;
  if (!bytes || bytes->size() != 32) return false;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  kq::DebugLogSession::begin(key, kq::debugLogFile(true), kq::DebugLogSessionType::localDiagnostic,
                             std::chrono::system_clock::now() + std::chrono::hours(1));
  return true;
}();

}  // namespace
