#pragma once
// The update check the shell runs: the panel's action client, this build's version once the runtime
// info has loaded, the machine's OS text, the build's download-link check and the app's preferences.
#include "client/support/update_service.h"

namespace kq {

UpdateService& productionUpdateService();

}  // namespace kq
