/*
 * Connects the health worker's two ports to the callbacks given at construction. Both ports open
 * before the spawn because the worker is handed their senders; messages then go through
 * handleMessage until close. The owner, the worker's exit, a failed spawn and the destructor all
 * end in close, and the two flags are never reset, so an object serves one run.
 */
#include "client/connection/tun_event_notifier.h"

#include <exception>
#include <variant>

#include "client/foundation/errors/error_text.h"

namespace kq {

TunEventNotifier::TunEventNotifier(std::filesystem::path libraryPath, std::function<void()> onEvent,
                                   std::function<void(const std::string&)> onError, Spawn spawn)
    : libraryPath_(std::move(libraryPath)),
      onEvent_(std::move(onEvent)),
      onError_(std::move(onError)),
      spawn_(std::move(spawn)) {}

TunEventNotifier::~TunEventNotifier() { close(); }

void TunEventNotifier::start() {
  if (started_ || closed_) return;
  started_ = true;
  messagePort_ = std::make_unique<TunHealthReceiver<TunHealthMessage>>(
      [this](TunHealthMessage message) { handleMessage(message); });
  exitPort_ = std::make_unique<TunHealthReceiver<TunHealthExit>>([this](TunHealthExit) { close(); });
  try {
    spawn_(libraryPath_, messagePort_->sender(), exitPort_->sender());
  } catch (...) {
    // The spawn function may close the notifier before it throws; the error is then not reported.
    if (!closed_) onError_(errorText(std::current_exception()));
    close();
  }
}

void TunEventNotifier::close() {
  closed_ = true;
  // Without this a worker that has reported in would wait in the core for the rest of the process.
  if (workerControl_) {
    workerControl_->send("stop");
    workerControl_.reset();
  }
  messagePort_.reset();
  exitPort_.reset();
  // close can run again, for instance from the destructor after the worker's exit, but done_ is
  // completed once.
  if (!done_.isCompleted()) done_.completeLater();
}

void TunEventNotifier::handleMessage(const TunHealthMessage& message) {
  if (const auto* control = std::get_if<TunHealthControlPort>(&message)) {
    if (!*control) return;
    if (closed_) {
      (*control)->send("stop");
      return;
    }
    // Kept so that close can send the stop.
    workerControl_ = *control;
    onEvent_();  // a check as soon as the notifier is live
    return;
  }
  if (closed_) return;
  if (const auto* text = std::get_if<std::string>(&message)) {
    if (*text == "fault") onEvent_();
    return;
  }
  const auto& list = std::get<std::vector<std::string>>(message);
  if (list.empty()) return;
  onError_(list.front() == "error" ? list.back() : list.front());
}

}  // namespace kq
