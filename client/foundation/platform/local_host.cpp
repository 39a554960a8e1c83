/*
 * Matches the lower-cased host as plain text, without resolving names; rfind at position 0 tests
 * prefixes.
 */
#include "client/foundation/platform/local_host.h"

#include "client/foundation/text/strings.h"

namespace kq {

bool isLocalNetworkHost(std::string_view host) {
  const std::string h = toLowerAscii(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0 || h.rfind("192.168.", 0) == 0 ||
         h.rfind("10.", 0) == 0;
}

}  // namespace kq
