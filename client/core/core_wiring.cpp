/*
 * Renews the signing secret and logs a line when the renewal reports failure.
 */
#include "client/core/core_wiring.h"

#include "client/core/hubrin_secret.h"
#include "client/foundation/log/app_log.h"

namespace kq {

void wireCore() {
  if (!renewHubrinSecret()) appLog("[HubrinTrafficRate] no random bytes for the daemon's signing secret");
}

}  // namespace kq
