/*
 * Supports worker threads with a process-wide count and per-thread setup and cleanup.
 */
#include "client/foundation/async/worker.h"

#include <pthread.h>

#include <openssl/crypto.h>

namespace kq::detail {

std::atomic<int>& workersInFlightCount() {
  static std::atomic<int> count{0};
  return count;
}

// Linux rejects names over 16 bytes, terminator included, so longer ones are cut.
void nameCurrentThread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

}  // namespace kq::detail
