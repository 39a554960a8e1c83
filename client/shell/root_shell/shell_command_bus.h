#pragma once
// The process-wide broadcast of commands to the root shell: open the network settings, toggle the
// connection, or show the window. Nothing in this build posts to it yet. UI thread only.
#include <functional>
#include <map>

#include "client/foundation/async/observable.h"
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(ShellCommand, openNetworkSettings, toggleConnection, showWindow);

class ShellCommandBus {
 public:
  using Listener = std::function<void(ShellCommand)>;
  static ShellCommandBus& instance() {
    static auto* bus = new ShellCommandBus;  // lives for the process
    return *bus;
  }

  [[nodiscard]] Subscription listen(Listener listener) {
    const int id = ++lastId_;
    listeners_->emplace(id, std::move(listener));
    std::weak_ptr<std::map<int, Listener>> weak = listeners_;
    return Subscription([weak, id] {
      if (auto listeners = weak.lock()) listeners->erase(id);
    });
  }
  void post(ShellCommand command) {
    const auto copy = *listeners_;  // a listener may stop listening
    for (const auto& [id, listener] : copy) listener(command);
  }

 private:
  std::shared_ptr<std::map<int, Listener>> listeners_ = std::make_shared<std::map<int, Listener>>();
  int lastId_ = 0;
};

}  // namespace kq
