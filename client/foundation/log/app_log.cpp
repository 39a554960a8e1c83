#include "client/foundation/log/app_log.h"

namespace kq {

// Placeholder until the sealed logger lands: without a debug-log session nothing is written.
void appLog(std::string_view) noexcept {}

}  // namespace kq
