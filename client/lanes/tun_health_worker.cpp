#include "client/lanes/tun_health_worker.h"

#include <exception>
#include <thread>

#include "client/core/native_library.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

void TunHealthControl::send(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (message == "stop") stop_ = true;
}

bool TunHealthControl::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void TunHealthControl::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TunHealthControl::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {

using HealthWait = uint64_t (*)(uint64_t lastSequence, uint32_t timeoutMs);

}  // namespace

void tunHealthWorkerMain(const std::filesystem::path& libraryPath, const TunHealthMessageSender& messagePort) {
  auto control = std::make_shared<TunHealthControl>();
  try {
    // By the verified absolute path only: the same module the binding loaded, never a lookup.
    const NativeLibrary library = NativeLibrary::open(libraryPath);
    auto wait = reinterpret_cast<HealthWait>(library.require("dravi_tun_health_wait"));
    uint64_t last = wait(0, 0);
    messagePort.send(control);
    // A closed message port means the main side is gone: nobody would hear a fault any more.
    while (!control->stopRequested() && messagePort.isOpen()) {
      const uint64_t sequence = wait(last, kTunHealthWaitTimeoutMs);
      if (sequence != last) {
        last = sequence;
        messagePort.send(std::string("fault"));
      }
    }
  } catch (...) {
    messagePort.send(std::vector<std::string>{"error", errorText(std::current_exception())});
  }
  control->close();
}

void spawnTunHealthWorker(const std::filesystem::path& libraryPath, TunHealthMessageSender messagePort,
                          TunHealthExitSender exitPort) {
  std::thread([libraryPath, messagePort = std::move(messagePort), exitPort = std::move(exitPort)] {
    detail::nameCurrentThread("tun-health");
    try {
      tunHealthWorkerMain(libraryPath, messagePort);
    } catch (...) {
      // Uncaught errors go to the message port as (error, stack); there is no stack to give.
      messagePort.send(std::vector<std::string>{errorText(std::current_exception()), std::string()});
    }
    exitPort.send(TunHealthExit{});
  }).detach();
}

}  // namespace kq
