#pragma once
// The main side of the TUN health worker: starts it once, turns its messages into calls of the
// connection manager (onEvent: check the session now; onError: notifications are unavailable)
// and closes when the worker ends or cannot be started. Never restarted once closed: the session
// poll carries on alone. UI thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/foundation/async/shared_task.h"
#include "client/lanes/tun_health_worker.h"

namespace kq {

class TunEventNotifier {
 public:
  using Spawn =
      std::function<void(const std::filesystem::path& libraryPath, TunHealthMessageSender, TunHealthExitSender)>;

  TunEventNotifier(std::filesystem::path libraryPath, std::function<void()> onEvent,
                   std::function<void(const std::string&)> onError, Spawn spawn = spawnTunHealthWorker);
  ~TunEventNotifier();
  TunEventNotifier(const TunEventNotifier&) = delete;
  TunEventNotifier& operator=(const TunEventNotifier&) = delete;

  // Opens the ports and spawns the worker; nothing when started before or closed.
  void start();
  // Closes the ports, tells a worker that has reported in to stop, and completes done.
  void close();

  bool started() const { return started_; }
  bool closed() const { return closed_; }
  const std::filesystem::path& libraryPath() const { return libraryPath_; }
  // Completed (on a later turn of the event loop) when the notifier has closed.
  SharedTask<void> done() const { return done_.future(); }

  // One message of the worker, as the message port delivers it.
  void handleMessage(const TunHealthMessage& message);

 private:
  std::filesystem::path libraryPath_;
  std::function<void()> onEvent_;
  std::function<void(const std::string&)> onError_;
  Spawn spawn_;
  Completer<void> done_;
  bool started_ = false;
  bool closed_ = false;
  std::unique_ptr<TunHealthReceiver<TunHealthMessage>> messagePort_;
  std::unique_ptr<TunHealthReceiver<TunHealthExit>> exitPort_;
  TunHealthControlPort workerControl_;
};

}  // namespace kq
