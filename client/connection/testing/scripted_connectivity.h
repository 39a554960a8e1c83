#pragma once
// A connectivity provider for tests: the results it answers, whether its check fails, and the
// change reports a test sends to the watchers it holds.
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/connection/connectivity.h"

namespace kq::test {

class ScriptedConnectivity : public Connectivity {
 public:
  std::vector<ConnectivityResult> checkConnectivity() override {
    if (fail) throw std::runtime_error("no platform answer");
    return results;
  }
  Subscription watch(std::function<void()> changed) override {
    if (!reportsChanges) throw std::runtime_error("no change reports");
    const int id = ++lastId_;
    (*watchers_)[id] = std::move(changed);
    std::weak_ptr<std::map<int, std::function<void()>>> weak = watchers_;
    return Subscription([weak, id] {
      if (auto w = weak.lock()) w->erase(id);
    });
  }
  // The platform reports a change.
  void change() {
    const auto watchers = *watchers_;
    for (const auto& [id, changed] : watchers) changed();
  }
  std::size_t watchers() const { return watchers_->size(); }

  std::vector<ConnectivityResult> results{ConnectivityResult::wifi};
  bool fail = false;
  bool reportsChanges = true;

 private:
  std::shared_ptr<std::map<int, std::function<void()>>> watchers_ = std::make_shared<std::map<int, std::function<void()>>>();
  int lastId_ = 0;
};

}  // namespace kq::test
