/*
 * Clears one account's chat traces when the account changes. resetForAccountChange raises the
 * generation, then waits on serial_ for wipeAccountData, which handles the preferences first and
 * the cache folder second. Each part has its own handler, so a failure in one is logged and the
 * other still runs.
 */
#include "client/support/cs_chat.h"

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"

namespace kq {

CsChat::CsChat(PreferencesStore& prefs, std::filesystem::path supportDir)
    : prefs_(prefs), supportDir_(std::move(supportDir)) {}

CsChat& CsChat::instance() {
  // Never deleted, so no destructor runs at exit.
  static auto* chat = new CsChat(PreferencesStore::instance(), appSupportDir());
  return *chat;
}

QCoro::Task<void> CsChat::resetForAccountChange() {
  // Raised before queuing, so the new generation is visible while the wipe still waits its turn.
  ++accountGeneration_;
  std::function<QCoro::Task<void>()> wipe = [this] { return wipeAccountData(); };
  co_await serial_.enqueue(std::move(wipe));
}

QCoro::Task<void> CsChat::wipeAccountData() {
  // Nothing of the wipe may fail the account change: each part goes as far as it can.
  try {
    bool removed = true;
    for (const std::string& key : prefs_.keys()) {
      // remove stands left of &&, so it runs for later keys even after one has failed.
      if (key.starts_with(kLastSessionKeyPrefix) || key == kCacheOwnerKey) removed = prefs_.remove(key) && removed;
    }
    if (!removed) appLog("[CsChat] account data wipe: a chat preference could not be removed");
  } catch (...) {
    appLog("[CsChat] account data wipe: preferences unreadable: " + errorText(std::current_exception()));
  }
  try {
    const std::filesystem::path folder = supportDir_ / kCacheFolder;
    // The folder is captured by value, so the worker does not touch this object. A folder that
    // does not exist is no error for remove_all.
    auto removal = [folder] {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
      return error;
    };
    const std::error_code error = co_await runOnWorker(std::move(removal), "kq-cs-wipe");
    if (error) appLog("[CsChat] account data wipe: chat cache not removed: " + error.message());
  } catch (...) {
    appLog("[CsChat] account data wipe: chat cache not removed: " + errorText(std::current_exception()));
  }
}

}  // namespace kq
