#include "client/telemetry/diag_ring_log.h"

namespace kq {

DiagRingLog::DiagRingLog(BuildInfoSource buildInfo) : buildInfo_(std::move(buildInfo)) {}

std::map<std::string, std::string> DiagRingLog::buildInfo() const {
  // A build identity that cannot be read leaves the fields out; the record itself still counts.
  try {
    return buildInfo_ ? buildInfo_() : std::map<std::string, std::string>{};
  } catch (...) {
    return {};
  }
}

}  // namespace kq
