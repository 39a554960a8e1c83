#pragma once
// The customer-service chat's account boundary. The chat itself (sessions, messages, the message
// and image cache) comes with the support screens; what an account change needs of it is here
// already: every change of account raises the chat's account generation and wipes what the chat
// kept for the previous account, the last-session keys and the owner key in the preferences and
// the "cs_cache" folder. The wipe runs on the chat's own serial queue, behind any cache work
// queued before it. UI thread only.
#include <cstdint>
#include <filesystem>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"

namespace kq {

class PreferencesStore;

class CsChat {
 public:
  static constexpr const char* kLastSessionKeyPrefix = "cs_last_session_uuid";
  static constexpr const char* kCacheOwnerKey = "cs_cache_owner";
  static constexpr const char* kCacheFolder = "cs_cache";

  // `supportDir`: the application-support folder, which holds the chat's cache folder.
  CsChat(PreferencesStore& prefs, std::filesystem::path supportDir);
  CsChat(const CsChat&) = delete;
  CsChat& operator=(const CsChat&) = delete;
  // Over the production preferences and application-support folder; created on first use.
  static CsChat& instance();

  // The account generation moves on at once; completes once the wipe has run. Never fails: the
  // wipe is best effort.
  QCoro::Task<void> resetForAccountChange();
  std::int64_t accountGeneration() const { return accountGeneration_; }

 private:
  QCoro::Task<void> wipeAccountData();

  PreferencesStore& prefs_;
  std::filesystem::path supportDir_;
  std::int64_t accountGeneration_ = 0;
  SerialQueue serial_;
};

}  // namespace kq
