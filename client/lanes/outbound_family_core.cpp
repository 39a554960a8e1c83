// The process-wide family over the core binding, apart from the summary's reading, which the
// probe documents' fuzz target takes without the binding.
#include "client/core/zuvavoroz.h"
#include "client/lanes/outbound_family.h"

namespace kq {

OutboundFamily& OutboundFamily::instance() {
  static OutboundFamily family([] { return ZuvavOroz::instance().queryCapabilities(); });
  return family;
}

}  // namespace kq
