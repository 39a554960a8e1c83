/*
 * Carries the support chat's requests to the panel and keeps conversations, images and the last
 * session in a private cache folder for each account owner. A cache access captures a scope of
 * account, login and owner, then runs through withCache in one serial lane, where a worker claims
 * the owner's folder before touching files. The scope is checked before and after that work, so a
 * result that outlives its account is dropped. An account change raises the generation first and
 * queues its wipe in the same lane. Most cache failures count as a miss, while panel failures
 * reach the caller.
 */
#include "client/support/cs_chat_service.h"

#include <QtCore/QByteArray>

#include <exception>
#include <regex>
#include <system_error>
#include <utility>

#include "client/foundation/async/worker.h"
#include "client/foundation/build_config.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Makes a session id from the panel usable as part of a file name: "a/b.c" becomes "a_b_c".
// Separators and dots cannot survive, so the name stays inside its folder, and nothing is left
// that has a special meaning in the pattern built by adoptLegacyFiles.
std::string sanitised(const std::string& uuid) {
  std::string out = uuid;
  for (char& c : out) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  return out;
}

// The permissions are replaced even if the folder already exists, so one created with wider access
// is narrowed to its owner on the next use. Both calls throw on failure, which fails the cache
// step.
void makePrivateFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The prefix matches the bare key without an owner as well as the keys that end in an owner
// digest.
void removeLastSessionKeys(PreferencesStore& prefs) {
  for (const std::string& key : prefs.keys()) {
    if (key.starts_with(CsChatService::kLastSessionKeyPrefix)) prefs.remove(key);
  }
}

// Exactly 64 lower-case hex digits, the form of a SHA-256 digest in text. The sweep in claimOwner
// removes only such folders and leaves anything else in the root alone.
bool isOwnerName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Steps 3 and 4 of a cache access: a cache of another recorded owner goes whole, with its
// last-session keys; then this owner is recorded and its folder made. Any other owner folder left
// by an interrupted wipe goes too, so only the current owner's files exist.
fs::path claimOwner(const fs::path& root, const std::string& owner, PreferencesStore& prefs) {
  const std::optional<std::string> recorded = prefs.getString(CsChatService::kCacheOwnerKey);
  // A missing record does not count as foreign, so files lying directly in the root survive until
  // adoptLegacyFiles can take them over.
  if (recorded && *recorded != owner) {
    // The new owner is recorded only after this deletion. If it is cut short, the old record
    // remains and the next claim starts the deletion again.
    fs::remove_all(root);
    removeLastSessionKeys(prefs);
  }
  // An empty record differs from the owner too, so a first use is recorded here. If that fails,
  // the step ends before a file is written that no record could later identify as foreign.
  if (recorded != owner && !prefs.setString(CsChatService::kCacheOwnerKey, owner))
    throw FileSystemException("chat cache owner not recorded", prefs.file().string());
  makePrivateFolder(root);
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name != owner && isOwnerName(name)) fs::remove_all(entry.path());
  }
  const fs::path dir = root / owner;
  makePrivateFolder(dir);
  return dir;
}

// Without the abort option, invalid characters would be skipped and a damaged reply would pass as
// an image and be cached. With it, any error gives no value.
std::optional<std::string> decodeBase64(const std::string& text) {
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded.toStdString();
}

// Created on first use, so it does not depend on the order in which static objects are
// initialised.
CsChatSources& productionSources() {
  static CsChatSources sources;
  return sources;
}

}  // namespace

CsChatService::CsChatService(PreferencesStore& prefs, fs::path supportDir, CsChatSources sources)
    : prefs_(prefs), supportDir_(std::move(supportDir)), sources_(std::move(sources)) {}

// Never deleted, so queued steps and workers that hold a pointer to it stay valid until the
// process ends.
CsChatService& CsChatService::instance() {
  static auto* service = new CsChatService(PreferencesStore::instance(), appSupportDir(), productionSources());
  return *service;
}

// Sets both places: the static for an instance not yet built, and the instance itself, which may
// have been built earlier with empty sources.
void CsChatService::installProductionSources(CsChatSources sources) {
  productionSources() = sources;
  instance().sources_ = std::move(sources);
}

fs::path CsChatService::messagesFile(const fs::path& dir, const std::string& uuid) {
  return dir / ("msgs_" + sanitised(uuid) + ".json");
}

// Session s1 and number 7 give "img_s1_7". The image pattern in adoptLegacyFiles relies on this
// form, so the two have to change together.
fs::path CsChatService::imageFile(const fs::path& dir, const std::string& uuid, std::int64_t seq) {
  return dir / ("img_" + sanitised(uuid) + "_" + std::to_string(seq));
}

// No value means no account to cache for, and callers then work without a cache. The account
// generation catches a change even if the same user comes back, because the digest alone would be
// equal again. Once accountUserId is installed, the login and airport sources must be too.
std::optional<CsCacheScope> CsChatService::cacheScope() const {
  if (!sources_.accountUserId) return std::nullopt;
  std::optional<std::string> user = sources_.accountUserId();
  if (!user) return std::nullopt;
  return CsCacheScope{accountGeneration_, sources_.loginGeneration(), csOwnerDigest(sources_.airportId(), *user)};
}

void CsChatService::ensureScope(const CsCacheScope& scope) const {
  const std::optional<CsCacheScope> current = cacheScope();
  if (!current || *current != scope) throw UserDataSupersededException();
}

// The variant for callers that give up quietly instead of throwing. Without a scope only the login
// can be compared.
bool CsChatService::loginIs(std::int64_t generation, const std::optional<CsCacheScope>& scope) const {
  if (sources_.loginGeneration() != generation) return false;
  return !scope || cacheScope() == scope;
}

// The step holds its own copies of scope and action, because it may run long after the caller
// queued it, behind other steps in the lane.
template <typename T>
QCoro::Task<T> CsChatService::withCache(CsCacheScope scope, CacheAction<T> action) {
  std::function<QCoro::Task<T>()> step = [this, scope, action = std::move(action)] { return cacheStep<T>(scope, action); };
  return serial_.enqueue<T>(std::move(step));
}

template <typename T>
QCoro::Task<T> CsChatService::cacheStep(CsCacheScope scope, CacheAction<T> action) {
  // Checked when the step's turn comes, not when it was queued: a wipe may have run in between,
  // and the claim would then bring back the old owner's folder.
  ensureScope(scope);
  // The owner's claim and the action on one worker: the serial lane keeps every other cache step,
  // the account wipe among them, from running between the two, and an account that changed
  // meanwhile fails the step below; the next owner's claim removes what it wrote.
  auto run = [root = supportDir_ / kCacheFolder, owner = scope.ownerDigest, action = std::move(action), prefs = &prefs_] {
    return action(claimOwner(root, owner, *prefs), *prefs);
  };
  T result = co_await runOnWorker(std::move(run), "kq-cs-cache");
  ensureScope(scope);
  co_return result;
}

// The generation rises before the wipe is queued. Steps still waiting then fail their scope check,
// and one already running finishes ahead of the wipe, which removes what it wrote. The wipe goes
// to the lane directly, since withCache would demand a scope and make the folder anew.
QCoro::Task<void> CsChatService::resetForAccountChange() {
  ++accountGeneration_;
  std::function<QCoro::Task<void>()> wipe = [this] { return wipeAccountData(); };
  co_await serial_.enqueue(std::move(wipe));
}

QCoro::Task<void> CsChatService::wipeAccountData() {
  // The folder goes before the keys: a wipe cut short keeps the owner key, so the next account's
  // first cache access still sees a foreign owner and deletes what is left.
  try {
    auto removal = [folder = supportDir_ / kCacheFolder] {
      std::error_code error;
      fs::remove_all(folder, error);
      return error;
    };
    const std::error_code error = co_await runOnWorker(std::move(removal), "kq-cs-wipe");
    if (error) appLog("[CsChat] account data wipe: chat cache not removed: " + error.message());
  } catch (...) {
    appLog("[CsChat] account data wipe: chat cache not removed: " + errorText(std::current_exception()));
  }
  // Nothing of the wipe may fail the account change: each part goes as far as it can.
  try {
    bool removed = true;
    for (const std::string& key : prefs_.keys()) {
      // The removal stands left of the &&, so it runs for every matching key even after an earlier
      // one has failed.
      if (key.starts_with(kLastSessionKeyPrefix) || key == kCacheOwnerKey) removed = prefs_.remove(key) && removed;
    }
    if (!removed) appLog("[CsChat] account data wipe: a chat preference could not be removed");
  } catch (...) {
    appLog("[CsChat] account data wipe: preferences unreadable: " + errorText(std::current_exception()));
  }
}

// The scope is taken before the request, so a reply that arrives after an account change is
// refused. Optional parts that are not set are left out of the request.
QCoro::Task<std::string> CsChatService::openSession(CsOpenRequest request) {
  const std::optional<CsCacheScope> scope = cacheScope();
  Json params = Json::object();
  if (request.platform) params["platform"] = *request.platform;
  params["app_version"] = std::string(build::kAppVersion);
  if (request.osVersion) params["device_os_version"] = *request.osVersion;
  if (request.nodeName) params["diag_node_id"] = *request.nodeName;
  if (request.lastErrorClass) params["diag_last_error_class"] = *request.lastErrorClass;
  if (request.diagContext) params["diag_context"] = *request.diagContext;
  const Json reply = co_await sources_.query("cs.open", std::move(params));
  const std::optional<std::string> uuid = csReplyText(reply, "session_uuid");
  // A missing id and an empty one both count as a failed open, since every later call needs it.
  if (!uuid || uuid->empty()) throw StateError(kOpenFailedText);
  if (scope) {
    ensureScope(*scope);
    try {
      co_await adoptLegacyFiles(*uuid, *scope);
    } catch (...) {
      appLog("[CsChat] legacy cache not adopted: " + errorText(std::current_exception()));
    }
    // Repeated outside the try, because the catch above also swallows the exception of an account
    // that changed during the adoption.
    ensureScope(*scope);
  }
  co_return *uuid;
}

// Moves files of this session from the cache root, where they lie without an owner, into the
// folder of the current owner. Files of other sessions stay until their own session is opened.
QCoro::Task<void> CsChatService::adoptLegacyFiles(std::string uuid, CsCacheScope scope) {
  CacheAction<bool> adopt = [uuid](const fs::path& dir, PreferencesStore& prefs) {
    const fs::path root = dir.parent_path();
    const std::string messagesName = messagesFile({}, uuid).string();
    // Digits must follow the id up to the end, so for session s1 "img_s1_7" matches and
    // "img_s1_x_7" does not.
    const std::regex imageName("^img_" + sanitised(uuid) + "_[0-9]+$");
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || (name != messagesName && !std::regex_match(name, imageName))) continue;
      // A file the owner already has wins over the old one. The old file goes only after the copy
      // is written, so a stop in between leaves both, and the next open merely drops the old one.
      if (!fs::exists(dir / name)) {
        const std::optional<std::string> bytes = readFileBytes(entry.path());
        if (bytes) writeFileAtomic(dir / name, *bytes);
      }
      fs::remove(entry.path());
    }
    // Removes only the bare key. The owner's own last session is stored under a longer key and
    // stays.
    prefs.remove(kLastSessionKeyPrefix);
    return true;
  };
  co_await withCache<bool>(std::move(scope), std::move(adopt));
}

QCoro::Task<CsHistoryPage> CsChatService::history(std::string uuid, std::int64_t since) {
  Json params = Json::object();
  params["session_uuid"] = uuid;
  params["since"] = since;
  co_return CsHistoryPage::fromJson(co_await sources_.query("cs.history", std::move(params)));
}

QCoro::Task<std::int64_t> CsChatService::sendText(std::string uuid, std::string text) {
  Json params = Json::object();
  params["session_uuid"] = uuid;
  params["text"] = text;
  co_return csSentSeq(co_await sources_.query("cs.send", std::move(params)));
}

// Two routes give the same result: a separate upload tied to the current login, or base64 inside a
// normal query. The source may be unset, so it is tested before it is called.
QCoro::Task<std::int64_t> CsChatService::sendImage(std::string uuid, std::string bytes) {
  if (sources_.v3Images && sources_.v3Images()) {
    co_return co_await sources_.uploadImage(std::move(uuid), std::move(bytes), sources_.loginGeneration());
  }
  Json params = Json::object();
  params["session_uuid"] = uuid;
  params["image_b64"] = QByteArray::fromStdString(bytes).toBase64().toStdString();
  co_return csSentSeq(co_await sources_.query("cs.send_image", std::move(params)));
}

// Tries the cache, then the panel, and stores what was downloaded. No value means no usable image
// or a login that changed meanwhile, while a failed download throws.
QCoro::Task<std::optional<std::string>> CsChatService::loadImage(std::string uuid, std::int64_t seq) {
  // Kept beside the scope, because without an account it is the only guard against a changed
  // login.
  const std::int64_t generation = sources_.loginGeneration();
  const std::optional<CsCacheScope> scope = cacheScope();
  if (scope) {
    try {
      CacheAction<std::optional<std::string>> read = [uuid, seq](const fs::path& dir, PreferencesStore&) {
        return readFileBytes(imageFile(dir, uuid, seq));
      };
      std::optional<std::string> cached = co_await withCache(*scope, std::move(read));
      ensureScope(*scope);
      if (cached) co_return cached;
    } catch (...) {
      // A cache that cannot be read is a miss: the download below still runs.
    }
  }
  // Also stops the case where the cache read failed because the account changed, which the catch
  // above treats as a miss.
  if (!loginIs(generation, scope)) co_return std::nullopt;
  std::optional<std::string> bytes;
  if (sources_.v3Images && sources_.v3Images()) {
    bytes = co_await sources_.downloadImage(uuid, seq, generation);
  } else {
    Json params = Json::object();
    params["session_uuid"] = uuid;
    params["seq"] = seq;
    const std::optional<std::string> text = csReplyText(co_await sources_.query("cs.get_image", std::move(params)), "image_b64");
    if (text && !text->empty()) bytes = decodeBase64(*text);
  }
  // Checked before the write, so neither an undecodable reply nor an image of a former login is
  // stored.
  if (!bytes || !loginIs(generation, scope)) co_return std::nullopt;
  if (scope) {
    try {
      // The bytes are copied into the action, as they are still needed for the return value.
      CacheAction<bool> write = [uuid, seq, bytes](const fs::path& dir, PreferencesStore&) {
        writeFileAtomic(imageFile(dir, uuid, seq), *bytes);
        return true;
      };
      co_await withCache(*scope, std::move(write));
    } catch (...) {
      // Not cached: it is downloaded again next time.
    }
  }
  // The write was awaited, so the login may have changed once more.
  if (!loginIs(generation, scope)) co_return std::nullopt;
  co_return bytes;
}

// Reads all images in one cache step and never downloads. Missing ones are simply absent from the
// map. Unlike the neighbouring readers it lets cache errors and a changed account reach the
// caller.
QCoro::Task<std::map<std::int64_t, std::string>> CsChatService::loadCachedImages(std::string uuid,
                                                                                 std::vector<std::int64_t> seqs) {
  const std::optional<CsCacheScope> scope = cacheScope();
  if (!scope) co_return std::map<std::int64_t, std::string>{};
  CacheAction<std::map<std::int64_t, std::string>> read = [uuid, seqs](const fs::path& dir, PreferencesStore&) {
    std::map<std::int64_t, std::string> found;
    for (const std::int64_t seq : seqs)
      if (std::optional<std::string> bytes = readFileBytes(imageFile(dir, uuid, seq))) found[seq] = std::move(*bytes);
    return found;
  };
  std::map<std::int64_t, std::string> found = co_await withCache(*scope, std::move(read));
  ensureScope(*scope);
  co_return found;
}

// A failure of any kind reads as no last session, so the start goes on as on a first visit.
QCoro::Task<std::optional<std::string>> CsChatService::lastSession() {
  const std::optional<CsCacheScope> scope = cacheScope();
  if (!scope) co_return std::nullopt;
  try {
    CacheAction<std::optional<std::string>> read = [owner = scope->ownerDigest](const fs::path&, PreferencesStore& prefs) {
      // The digest in the key keeps the sessions of different owners apart.
      return prefs.getString(kLastSessionKeyPrefix + std::string("_") + owner);
    };
    std::optional<std::string> uuid = co_await withCache(*scope, std::move(read));
    if (uuid && uuid->empty()) co_return std::nullopt;
    co_return uuid;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> CsChatService::rememberSession(std::string uuid) {
  const std::optional<CsCacheScope> scope = cacheScope();
  if (!scope) co_return;
  try {
    CacheAction<bool> write = [owner = scope->ownerDigest, uuid](const fs::path&, PreferencesStore& prefs) {
      return prefs.setString(kLastSessionKeyPrefix + std::string("_") + owner, uuid);
    };
    co_await withCache(*scope, std::move(write));
  } catch (...) {
    appLog("[CsChat] last session not remembered: " + errorText(std::current_exception()));
  }
}

// A missing file, broken JSON, something other than an array and a changed account all give an
// empty conversation.
QCoro::Task<std::vector<CsMessage>> CsChatService::loadCachedMessages(std::string uuid) {
  const std::optional<CsCacheScope> scope = cacheScope();
  if (!scope) co_return std::vector<CsMessage>{};
  try {
    CacheAction<std::vector<CsMessage>> read = [uuid](const fs::path& dir, PreferencesStore&) {
      std::vector<CsMessage> messages;
      const std::optional<std::string> bytes = readFileBytes(messagesFile(dir, uuid));
      if (!bytes) return messages;
      const Json list = Json::parse(*bytes);
      if (!list.is_array()) return messages;
      for (const Json& item : list) messages.push_back(CsMessage::fromJson(item));
      return messages;
    };
    co_return co_await withCache(*scope, std::move(read));
  } catch (...) {
    co_return std::vector<CsMessage>{};
  }
}

// The messages become text before the step is queued, so the worker needs nothing but a string.
// Failures are logged only, since a chat without its cache still works.
QCoro::Task<void> CsChatService::saveMessages(std::string uuid, std::vector<CsMessage> messages) {
  const std::optional<CsCacheScope> scope = cacheScope();
  if (!scope) co_return;
  try {
    Json list = Json::array();
    for (const CsMessage& message : messages) list.push_back(message.toJson());
    // Written atomically: a torn file would read as an empty conversation.
    CacheAction<bool> write = [uuid, text = list.dump()](const fs::path& dir, PreferencesStore&) {
      writeFileAtomic(messagesFile(dir, uuid), text);
      return true;
    };
    co_await withCache(*scope, std::move(write));
  } catch (...) {
    appLog("[CsChat] conversation not cached: " + errorText(std::current_exception()));
  }
}

}  // namespace kq
