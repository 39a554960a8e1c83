// The root shell's handlers of the settings page's switches and language chips.
#include "client/foundation/errors/platform_exceptions.h"
#include "client/shell/root_shell/root_shell.h"

namespace kq {
namespace {

// Taken by value, so the store and whatever it captured live in this coroutine's frame until the
// storing ends. The throw happens inside the coroutine as well, so a missing store reaches the
// caller when it awaits the task, and `setting` becomes the start of its message.
QCoro::Task<void> storeSwitch(std::function<QCoro::Task<void>(bool)> store, bool value, const char* setting) {
  if (!store) throw UnimplementedError(std::string(setting) + " cannot be stored in this build");
  QCoro::Task<void> storing = store(value);
  co_await std::move(storing);
}

}  // namespace

QCoro::Task<void> RootShell::onKillSwitchChanged(bool value) {
  return storeSwitch(parts_.storeKillSwitch, value, "The kill switch");
}

QCoro::Task<void> RootShell::onAutoConnectChanged(bool value) {
  return storeSwitch(parts_.storeAutoConnect, value, "Auto-connect");
}

QCoro::Task<void> RootShell::onNotificationsChanged(bool value) {
  return storeSwitch(parts_.storeNotifications, value, "The announcement notifications");
}

QCoro::Task<void> RootShell::onLanguageChanged(std::string code) {
  if (!parts_.storeLanguage) throw UnimplementedError("The language cannot be stored in this build");
  // A shared flag of its own, which outlives the shell. After the wait it has to be tested before
  // parts_ is touched, as the shell may have been released meanwhile.
  Life life = life_;
  QCoro::Task<void> storing = parts_.storeLanguage(code);
  co_await std::move(storing);
  // The message has no Chinese form.
  if (*life && parts_.showSuccess) parts_.showSuccess("Language set to: " + code);
}

}  // namespace kq
