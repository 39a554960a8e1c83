#pragma once
// The client side of the operator's customer-service chat: opens a session on the panel, reads its
// history in pages "since" a seq, sends text and images, fetches image bytes, and keeps a small
// on-disk cache of each session's messages and images so that the chat page can show the last
// conversation at once.
//
// The cache ("cs_cache" in the application-support folder: 0700 folders, 0600 files written
// atomically) belongs to one account at a time, named by its owner digest. Every cache operation
// runs on the service's serial lane and checks before and after each step that its scope is still
// the current one; an account change (sign-in, sign-out, clear-all) raises the account generation
// at once and wipes the cache on the same lane, behind the work queued before it.
//
// What the chat reads of the account, the airport and the panel comes in through CsChatSources,
// filled by the wiring above. UI thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/support/cs_cache_scope.h"
#include "client/support/cs_message.h"

namespace kq {

class PreferencesStore;

struct CsChatSources {
  using Json = nlohmann::ordered_json;
  // The signed-in account's user id; none while no account data is known (no cache then).
  std::function<std::optional<std::string>()> accountUserId;
  // The session's login generation.
  std::function<std::int64_t()> loginGeneration;
  // The runtime airport id, or the built-in default when it is empty.
  std::function<std::string()> airportId;
  // One panel action; the answer's data map.
  std::function<QCoro::Task<Json>(std::string action, Json params)> query;
  // True when images travel over the panel's V3 origin (the build is not legacy and the trusted
  // origin is known); the two operations below are used only then.
  std::function<bool()> v3Images;
  std::function<QCoro::Task<std::int64_t>(std::string uuid, std::string bytes, std::int64_t generation)> uploadImage;
  std::function<QCoro::Task<std::optional<std::string>>(std::string uuid, std::int64_t seq, std::int64_t generation)>
      downloadImage;
};

// What "cs.open" carries besides the app version; each is sent only when given.
struct CsOpenRequest {
  std::optional<std::string> osVersion;
  std::optional<nlohmann::ordered_json> diagContext;
  std::optional<std::string> lastErrorClass;
  std::optional<std::string> nodeName;
  std::optional<std::string> platform;
};

class CsChatService {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kLastSessionKeyPrefix = "cs_last_session_uuid";
  static constexpr const char* kCacheOwnerKey = "cs_cache_owner";
  static constexpr const char* kCacheFolder = "cs_cache";
  // The failure of an open whose answer names no session.
  static constexpr const char* kOpenFailedText = "开客服会话失败";

  // `supportDir`: the application-support folder, which holds the cache folder.
  CsChatService(PreferencesStore& prefs, std::filesystem::path supportDir, CsChatSources sources = {});
  CsChatService(const CsChatService&) = delete;
  CsChatService& operator=(const CsChatService&) = delete;
  // Over the production preferences and application-support folder; created on first use. Its
  // sources are those of installProductionSources (none before: no scope, no actions).
  static CsChatService& instance();
  static void installProductionSources(CsChatSources sources);

  // The account generation moves on at once; completes once the wipe has run. Never fails.
  QCoro::Task<void> resetForAccountChange();
  std::int64_t accountGeneration() const { return accountGeneration_; }

  // None while the account's user id is unknown.
  std::optional<CsCacheScope> cacheScope() const;

  QCoro::Task<std::string> openSession(CsOpenRequest request);
  QCoro::Task<CsHistoryPage> history(std::string uuid, std::int64_t since);
  QCoro::Task<std::int64_t> sendText(std::string uuid, std::string text);
  QCoro::Task<std::int64_t> sendImage(std::string uuid, std::string bytes);
  // Cache first, then the download (stored for next time); none when there is no image.
  QCoro::Task<std::optional<std::string>> loadImage(std::string uuid, std::int64_t seq);
  // The cached ones of several pictures in one pass over the cache (the others are left out).
  QCoro::Task<std::map<std::int64_t, std::string>> loadCachedImages(std::string uuid, std::vector<std::int64_t> seqs);

  // The cache operations fall back to their defaults on every failure.
  QCoro::Task<std::optional<std::string>> lastSession();
  QCoro::Task<void> rememberSession(std::string uuid);
  QCoro::Task<std::vector<CsMessage>> loadCachedMessages(std::string uuid);
  QCoro::Task<void> saveMessages(std::string uuid, std::vector<CsMessage> messages);

  // Cache file names: the uuid with every character outside [A-Za-z0-9_-] replaced by "_".
  static std::filesystem::path messagesFile(const std::filesystem::path& dir, const std::string& uuid);
  static std::filesystem::path imageFile(const std::filesystem::path& dir, const std::string& uuid, std::int64_t seq);

 private:
  template <typename T>
  using CacheAction = std::function<T(const std::filesystem::path& ownerDir, PreferencesStore& prefs)>;

  void ensureScope(const CsCacheScope& scope) const;
  template <typename T>
  QCoro::Task<T> withCache(CsCacheScope scope, CacheAction<T> action);
  template <typename T>
  QCoro::Task<T> cacheStep(CsCacheScope scope, CacheAction<T> action);
  QCoro::Task<void> adoptLegacyFiles(std::string uuid, CsCacheScope scope);
  QCoro::Task<void> wipeAccountData();
  bool loginIs(std::int64_t generation, const std::optional<CsCacheScope>& scope) const;

  PreferencesStore& prefs_;
  std::filesystem::path supportDir_;
  CsChatSources sources_;
  std::int64_t accountGeneration_ = 0;
  SerialQueue serial_;
};

}  // namespace kq
