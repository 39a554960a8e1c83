/*
 * Tracks why the UI is out of sight and tells listeners when the overall answer turns. Window
 * events become reasons through setReason(), which edits the shared reason set and notifies change
 * listeners only when isBackground() flips. A window restore also calls a separate group of
 * restored listeners. No window events arrive until install() has registered this object.
 */
#include "client/shell/desktop/background_reasons.h"

#include <vector>

namespace kq {

BackgroundReasons::~BackgroundReasons() {
  if (window_) window_->removeListener(this);
}

BackgroundReasons& BackgroundReasons::instance() {
  static auto* reasons = new BackgroundReasons();
  return *reasons;
}

// The first window wins: a later call returns at once, so the destructor has just one window to
// unregister from. That window must outlive this object.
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
  // Adding a reason already held, or erasing one that is not, leaves the answer as it was and
  // calls nobody.
  if (before == after) return;
  // A listener may remove itself (or another) while it is called.
  std::vector<ChangeListener> listeners;
  for (const auto& [id, listener] : changeListeners_) listeners.push_back(listener);
  for (const auto& listener : listeners) listener(after);
}

int BackgroundReasons::addChangeListener(ChangeListener listener) {
  changeListeners_[nextId_] = std::move(listener);
  return nextId_++;
}

void BackgroundReasons::removeChangeListener(int id) { changeListeners_.erase(id); }

// Ids come from the same counter as those of the change listeners, so no id is live in both maps.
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

// Clears both reasons first, so change listeners have already heard any turn when the restored
// listeners run. The latter are called even if the background answer did not change.
void BackgroundReasons::onWindowRestore() {
  setReason(UiHiddenSource::minimized, false);
  setReason(UiHiddenSource::windowHidden, false);
  std::vector<RestoredListener> listeners;
  for (const auto& [id, listener] : restoredListeners_) listeners.push_back(listener);
  for (const auto& listener : listeners) listener();
}

}  // namespace kq
