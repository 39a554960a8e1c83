#pragma once
// The one thread of this process that starts programs. A child's parent-death signal follows the
// thread that forked it, not the process, and the callers are worker threads that come and go: so
// every fork happens on this thread, which lives until the process ends.
#include <functional>

namespace zuv {

// Runs `job` on the launcher thread and waits for it; what `job` throws is thrown here.
void runOnLauncherThread(const std::function<void()>& job);

}  // namespace zuv
