// The exit hold of signature checks (see core_signature_gate.h): a count of running checks and one
// wait at exit, registered after the crypto library's own exit cleanup so that it runs first.
#include "client/core/core_signature_gate.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kq {
namespace {

class ChecksRunning {
 public:
  static ChecksRunning& get() {
    static ChecksRunning* checks = new ChecksRunning;  // never destroyed: a late check still counts down
    return *checks;
  }
  void add(int delta) {
    std::lock_guard lock(mutex_);
    running_ += delta;
    if (running_ == 0) idle_.notify_all();
  }
  void waitIdle(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct WaitForChecksAtExit {
  ~WaitForChecksAtExit() { ChecksRunning::get().waitIdle(std::chrono::seconds(10)); }
};

}  // namespace

SignatureCheckHold::SignatureCheckHold() {
#ifndef _WIN32
  // The crypto library registers its exit cleanup as it initialises (an empty option set would
  // return before that); the wait registered after it runs before it.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
#endif
  static WaitForChecksAtExit waitAtExit;
  ChecksRunning::get().add(1);
}

SignatureCheckHold::~SignatureCheckHold() { ChecksRunning::get().add(-1); }

}  // namespace kq
