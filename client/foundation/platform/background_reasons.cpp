/*
 * Keeps a set of reasons for being in the background and tells listeners when it turns from empty
 * to filled or back. Window callbacks are translated into setReason calls, which compare the state
 * before and after the change. Restores also feed a second group of listeners, whether or not the
 * state turned.
 */
#include "client/foundation/platform/background_reasons.h"

#include <vector>

namespace kq {

namespace {

// Calls each listener present when the call began, skipping those removed on the way (a listener
// may tear down another's owner). A copy is called, so a listener may remove itself.
template <typename Listener, typename... Args>
void callEach(const std::map<int, Listener>& listeners, Args... args) {
  // Ids are gathered first, so a listener may change the map without breaking the walk. They
  // ascend, so calls follow the order of registration, and listeners added meanwhile wait for the
  // next call.
  std::vector<int> ids;
  for (const auto& [id, listener] : listeners) ids.push_back(id);
  for (const int id : ids) {
    const auto it = listeners.find(id);
    if (it == listeners.end()) continue;
    const Listener listener = it->second;
    listener(args...);
  }
}

}  // namespace

BackgroundReasons::~BackgroundReasons() {
  // The window is held by a bare pointer, so once installed it must outlive this object.
  if (window_) window_->removeListener(this);
}

BackgroundReasons& BackgroundReasons::instance() {
  // Never deleted, so its destructor does not reach for the window at exit.
  static auto* reasons = new BackgroundReasons();
  return *reasons;
}

void BackgroundReasons::install(WindowManager& window) {
  if (window_) return;
  window_ = &window;
  window.addListener(this);
}

void BackgroundReasons::setReason(UiHiddenSource reason, bool on) {
  const bool before = isBackground();
  if (on) {
    reasons_.insert(reason);
  } else {
    reasons_.erase(reason);
  }
  const bool after = isBackground();
  // Hiding a window that is already minimised gives true before and after, so nobody is called.
  if (before == after) return;
  callEach(changeListeners_, after);
}

int BackgroundReasons::addChangeListener(ChangeListener listener) {
  // Both listener maps draw from one counter, so an id is never shared between them.
  changeListeners_[nextId_] = std::move(listener);
  return nextId_++;
}

void BackgroundReasons::removeChangeListener(int id) { changeListeners_.erase(id); }

int BackgroundReasons::addRestoredListener(RestoredListener listener) {
  restoredListeners_[nextId_] = std::move(listener);
  return nextId_++;
}

void BackgroundReasons::removeRestoredListener(int id) { restoredListeners_.erase(id); }

void BackgroundReasons::onWindowEvent(const std::string& name) {
  if (name == "hide") {
    setReason(UiHiddenSource::windowHidden, true);
  } else if (name == "show") {
    setReason(UiHiddenSource::windowHidden, false);
  }
}

void BackgroundReasons::onWindowMinimize() { setReason(UiHiddenSource::minimized, true); }

void BackgroundReasons::onWindowRestore() {
  setReason(UiHiddenSource::minimized, false);
  // With both reasons set, the turn comes from this second call, ahead of the restored listeners.
  setReason(UiHiddenSource::windowHidden, false);
  callEach(restoredListeners_);
}

}  // namespace kq
