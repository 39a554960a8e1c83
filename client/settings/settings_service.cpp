/*
 * Keeps the user's settings in memory on top of a key-value preferences store. Loading migrates
 * older keys and fills the fields; a few settings, such as the proxy ports, have no field and are
 * read from the store on every call. guardedRead turns a read that throws into an absent value, so
 * the caller's default applies, while writeRequired turns a refused write into an exception.
 * Theme, last used node and personal colours hand their writes to a chain of their own, and the
 * latter two also read back what they wrote before memory changes.
 */
#include "client/settings/settings_service.h"

#include <algorithm>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/settings/dns_servers.h"
#include "client/settings/settings_keys.h"

namespace kq {

namespace keys = settings_keys;

namespace {

constexpr const char* kTag = "[SettingsService] ";

// The type name an exception prints first ("FormatException: ..." gives "FormatException").
std::string faultTypeName(const std::exception& e) {
  // Logging the type alone keeps the message out of the log, which for a colour fault would quote
  // the stored text.
  std::string text = errorText(e);
  auto end = text.find_first_of(":( ");
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string boolText(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "null"; }

bool portInRange(std::int64_t port) { return port >= kMinLocalPort && port <= kMaxLocalPort; }

// The order must match PersonalThemeColors::slots, because the migration copies by index; swapping
// two entries would swap two colours.
const std::array<const char*, 5> kLegacyColorKeys{keys::kLegacyPrimaryColor, keys::kLegacyLightBackgroundColor,
                                                  keys::kLegacyLightNavigationColor, keys::kLegacyDarkBackgroundColor,
                                                  keys::kLegacyDarkNavigationColor};

}  // namespace

SettingsService::SettingsService(StoreProvider obtainStore) : obtainStore_(std::move(obtainStore)) {}

SettingsService& SettingsService::instance() {
  // Allocated once and never deleted, so no destructor runs at exit and code running late in
  // shutdown can still use it.
  static auto* service = new SettingsService([]() -> PreferencesStore& { return PreferencesStore::instance(); });
  return *service;
}

PreferencesStore& SettingsService::store() {
  // The provider is asked on first use and the pointer is kept from then on.
  if (!store_) store_ = &obtainStore_();
  return *store_;
}

template <typename T>
std::optional<T> SettingsService::guardedRead(const std::string& key) const {
  // A const read cannot obtain the store itself, so until store() or init() has run every key
  // reads as absent.
  if (!store_) return std::nullopt;
  try {
    // The getter is chosen at compile time; a type that is not string, bool or int64 falls to the
    // string list.
    if constexpr (std::is_same_v<T, std::string>) return store_->getString(key);
    else if constexpr (std::is_same_v<T, bool>) return store_->getBool(key);
    else if constexpr (std::is_same_v<T, std::int64_t>) return store_->getInt(key);
    else return store_->getStringList(key);
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "Failed to read \"" + key + "\" (corrupted type?): " + errorText(e));
    return std::nullopt;
  }
}

int SettingsService::addListener(Listener listener) {
  // Ids only grow, so removing an old id cannot hit a listener added later.
  int id = nextListenerId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SettingsService::removeListener(int id) { listeners_.erase(id); }

void SettingsService::notify() {
  // A listener may remove itself (or others) while being called.
  std::vector<int> ids;
  // The ids are copied first and looked up again before each call, because erasing entries would
  // upset a running iteration. With ids 1, 2 and 3, if 1 removes 2, the lookup of 2 fails and 3 is
  // still called; a listener added meanwhile waits for the next round.
  for (const auto& [id, _] : listeners_) ids.push_back(id);
  for (int id : ids) {
    auto it = listeners_.find(id);
    if (it != listeners_.end()) it->second();
  }
}

void SettingsService::writeRequired(bool ok, const std::string& key) {
  if (!ok) throw FileSystemException("Could not write preference " + key, store().file().string());
}

void SettingsService::removeKey(const std::string& key) {
  // An absent key counts as removed, so repeating a reset is no failure.
  if (store().contains(key)) writeRequired(store().remove(key), key);
}

QCoro::Task<void> SettingsService::init() {
  // Asks the provider again even if a store is already held, unlike store().
  store_ = &obtainStore_();
  co_await load();
}

QCoro::Task<void> SettingsService::load() {
  // Needed when load() runs without init(): the guarded reads below would otherwise find no store
  // and yield defaults.
  store();
  migrateLocalProxyFlag();
  language_ = guardedRead<std::string>(keys::kLanguage);
  auto theme = guardedRead<std::string>(keys::kTheme).value_or("dark");
  // An absent, unreadable or unknown theme ends as dark.
  themeMode_ = theme == "light" ? AppThemeMode::light : theme == "system" ? AppThemeMode::system : AppThemeMode::dark;
  migratePersonalThemeColors();
  autoConnect_ = guardedRead<bool>(keys::kAutoConnect);
  killSwitch_ = guardedRead<bool>(keys::kKillSwitch);
  notifications_ = guardedRead<bool>(keys::kNotifications);
  crashReport_ = guardedRead<bool>(keys::kCrashReport);
  allowIntranetDns_ = guardedRead<bool>(keys::kAllowIntranetDns);
  udpFailLoud_ = guardedRead<bool>(keys::kUdpFailLoud);
  // Emptied first so that a second load does not append to the first. Repeats are dropped at their
  // later place: A, B, A becomes A, B.
  favourites_.clear();
  for (auto& name : guardedRead<std::vector<std::string>>(keys::kFavoriteNodes).value_or(std::vector<std::string>{})) {
    if (std::find(favourites_.begin(), favourites_.end(), name) == favourites_.end()) favourites_.push_back(std::move(name));
  }
  lastUsedNode_ = guardedRead<std::string>(keys::kLastUsedNode);
  loadCustomDnsServers();
  routeMode_ = guardedRead<std::string>(keys::kRouteMode).value_or("rule");
  auto tunnel = guardedRead<std::string>(keys::kTunnelMode).value_or("");
  // Only the two named texts select another mode; anything else, including an absent value, gives
  // systemProxy.
  tunnelMode_ = tunnel == "tun" ? TunnelMode::tun : tunnel == "proxy_only" ? TunnelMode::proxyOnly : TunnelMode::systemProxy;
  loadConnectionHistory();
  appLog(std::string(kTag) + "Loaded settings: language=" + language_.value_or("null") + ", theme=" +
         enumText(themeMode_) + ", autoConnect=" + boolText(autoConnect_) + ", killSwitch=" + boolText(killSwitch_) +
         ", notifications=" + boolText(notifications_) + ", crashReport=" + boolText(crashReport_) +
         ", routeMode=" + routeMode_ + ", tunnelMode=" + enumText(tunnelMode()));
  co_return;
}

void SettingsService::migrateLocalProxyFlag() {
  auto& prefs = store();
  if (!prefs.contains(keys::kLegacyLocalProxyEnabled)) return;
  // A value under the new key wins, and the old one is then just removed.
  if (!prefs.contains(keys::kEnableSocksProxy)) {
    // A damaged flag counts as true, the same default enableSocksProxy() uses.
    bool value = guardedRead<bool>(keys::kLegacyLocalProxyEnabled).value_or(true);
    // Written before the old key is removed: a refused write throws here, and the next load can
    // migrate again.
    writeRequired(prefs.setBool(keys::kEnableSocksProxy, value), keys::kEnableSocksProxy);
    std::string v = value ? "true" : "false";
    appLog(std::string(kTag) + "migrated localProxyEnabled=" + v + " → enableSocksProxy=" + v + " (2026-05-11 redesign)");
  }
  removeKey(keys::kLegacyLocalProxyEnabled);
}

void SettingsService::loadCustomDnsServers() {
  // Absent stays nullopt, whereas a stored list whose entries are all invalid ends as an empty
  // list.
  customDnsServers_ = guardedRead<std::vector<std::string>>(keys::kCustomDnsServers);
  if (!customDnsServers_) return;
  // A hand-edited or damaged file must not put an unusable resolver into the core configuration;
  // the stored list stays as it is.
  std::vector<std::string> usable;
  for (const auto& entry : *customDnsServers_)
    if (isValidDnsServerAddress(trimmed(entry))) usable.push_back(trimmed(entry));
  // With three stored entries and two usable ones the log counts 3 - 2 = 1 invalid entry.
  if (usable.size() != customDnsServers_->size())
    appLog(std::string(kTag) + "Ignoring " + std::to_string(customDnsServers_->size() - usable.size()) + " invalid entr" +
           (customDnsServers_->size() - usable.size() == 1 ? "y" : "ies") + " of " + keys::kCustomDnsServers);
  customDnsServers_ = std::move(usable);
}

void SettingsService::loadConnectionHistory() {
  history_.clear();
  auto text = guardedRead<std::string>(keys::kConnectionHistory);
  if (!text || trimmed(*text).empty()) return;
  // With exceptions switched off, broken text gives a discarded value and so an empty history. The
  // stored text stays until the next save or clear.
  auto list = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return;
  for (auto& element : list) {
    // The try sits inside the loop so that one bad record costs only itself. The optional check
    // rejects a record by throwing.
    try {
      if (!element.is_object()) throw FormatException("connection history record is not an object");
      if (historyCheck_) historyCheck_(element);
      history_.push_back(std::move(element));
    } catch (const std::exception& e) {
      appLog(std::string(kTag) + "Skipped unparseable connection history record: " + errorText(e));
    }
  }
}

bool SettingsService::readBool(const std::string& key, bool fallback) const {
  // Asks the store on each call, so there is no field that must be kept in step with it.
  return guardedRead<bool>(key).value_or(fallback);
}
bool SettingsService::hardCutoverOnSwitch() const { return readBool(keys::kHardCutoverOnSwitch, true); }
bool SettingsService::lanProxyEnabled() const { return readBool(keys::kLanProxyEnabled, false); }
bool SettingsService::enableSocksProxy() const { return readBool(keys::kEnableSocksProxy, true); }
int SettingsService::localSocksPort() const { return validatePortSetting(keys::kLocalSocksPort, kDefaultSocksPort, true); }
int SettingsService::localHttpPort() const { return validatePortSetting(keys::kLocalHttpPort, kDefaultHttpPort, false); }

int SettingsService::validatePortSetting(const std::string& key, int fallback, bool isSocks) const {
  auto value = guardedRead<std::int64_t>(key);
  // Nothing stored is the normal case and is not logged, unlike the two fallbacks below.
  if (!value) return fallback;
  if (!portInRange(*value)) {
    appLog(std::string(kTag) + key + " stored value " + std::to_string(*value) + " out of [" +
           std::to_string(kMinLocalPort) + ", " + std::to_string(kMaxLocalPort) + "] — falling back to default " +
           std::to_string(fallback) + ". Possible prefs tampering or interrupted migration.");
    return fallback;
  }
  const std::string siblingKey = isSocks ? keys::kLocalHttpPort : keys::kLocalSocksPort;
  const int siblingDefault = isSocks ? kDefaultHttpPort : kDefaultSocksPort;
  // Compare with the port the sibling will really use: a sibling stored out of range reads as its
  // default, and comparing with the raw value would let both listeners land on one port.
  auto sibling = guardedRead<std::int64_t>(siblingKey);
  // With defaults 21080 for SOCKS and 21081 for HTTP, suppose SOCKS is stored as 21081 and HTTP
  // out of range. HTTP then counts as 21081, the two collide, and SOCKS falls back to 21080.
  std::int64_t siblingEffective = sibling && portInRange(*sibling) ? *sibling : siblingDefault;
  // If both are stored as 31080, each getter sees the collision and returns its own default. As
  // long as the defaults differ, the two getters therefore never return the same port.
  if (*value == siblingEffective) {
    appLog(std::string(kTag) + key + " (" + std::to_string(*value) + ") collides with sibling " + siblingKey +
           " — prefs are inconsistent, falling back to default " + std::to_string(fallback) +
           ". User should re-set ports via Settings → Local Proxy.");
    return fallback;
  }
  // The range check above makes the narrowing lossless.
  return static_cast<int>(*value);
}

QCoro::Task<void> SettingsService::setTheme(AppThemeMode mode) {
  if (mode == themeMode_) co_return;
  themeMode_ = mode;
  // Listeners run before the write is queued, so the theme changes at once and holds for the
  // session even if the store refuses it.
  notify();
  auto write = [this, mode]() { return persistTheme(mode); };  // named: g++ 12 and lambdas in co_await
  co_await themeChain_.enqueue(std::move(write));
}

QCoro::Task<void> SettingsService::persistTheme(AppThemeMode mode) {
  try {
    // A false result and an exception both end in the log; the caller of setTheme is not told of
    // either.
    if (!store().setString(keys::kTheme, std::string(enumWire(mode))))
      appLog(std::string(kTag) + "Theme changed for this session but could not be persisted: " + enumText(mode));
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "Failed to persist theme " + enumText(mode) + ": " + errorText(e));
  }
  co_return;
}

QCoro::Task<void> SettingsService::setLanguage(std::string code) {
  // "auto" is kept as the absence of a choice: the key is removed, so the next load yields nullopt
  // as well.
  if (code == "auto") {
    language_.reset();
    removeKey(keys::kLanguage);
  } else {
    language_ = code;
    writeRequired(store().setString(keys::kLanguage, code), keys::kLanguage);
  }
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setKillSwitch(bool value) {
  killSwitch_ = value;
  // A refused write throws here, before notify(), so listeners are called only once the store has
  // accepted the value. The other plain switches follow the same order.
  writeRequired(store().setBool(keys::kKillSwitch, value), keys::kKillSwitch);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setAutoConnect(bool value) {
  autoConnect_ = value;
  writeRequired(store().setBool(keys::kAutoConnect, value), keys::kAutoConnect);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setNotifications(bool value) {
  notifications_ = value;
  writeRequired(store().setBool(keys::kNotifications, value), keys::kNotifications);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setTunnelMode(TunnelMode mode) {
  if (mode == tunnelMode()) co_return;
  tunnelMode_ = mode;
  // This text has to be one that load() recognizes; a spelling it does not know would come back as
  // systemProxy.
  std::string stored(enumWire(mode));
  writeRequired(store().setString(keys::kTunnelMode, stored), keys::kTunnelMode);
  appLog(std::string(kTag) + "TunnelMode set to: " + stored);
  notify();
}

QCoro::Task<void> SettingsService::setRouteMode(std::string mode) {
  if (mode == routeMode_) co_return;
  routeMode_ = mode;
  writeRequired(store().setString(keys::kRouteMode, mode), keys::kRouteMode);
  appLog(std::string(kTag) + "RouteMode set to: " + mode);
  notify();
}

QCoro::Task<void> SettingsService::setLocalProxyPorts(int socksPort, int httpPort) {
  const std::string bounds = " (must be " + std::to_string(kMinLocalPort) + "-" + std::to_string(kMaxLocalPort) + ")";
  // Every check comes before the first write, so a rejected pair leaves both stored ports as they
  // were.
  if (!portInRange(socksPort)) throw ArgumentError("socksPort out of range: " + std::to_string(socksPort) + bounds);
  if (!portInRange(httpPort)) throw ArgumentError("httpPort out of range: " + std::to_string(httpPort) + bounds);
  if (socksPort == httpPort)
    throw ArgumentError("socksPort and httpPort must differ (both are " + std::to_string(socksPort) + ")");
  writeRequired(store().setInt(keys::kLocalSocksPort, socksPort), keys::kLocalSocksPort);
  writeRequired(store().setInt(keys::kLocalHttpPort, httpPort), keys::kLocalHttpPort);
  appLog(std::string(kTag) + "Local proxy ports overridden: SOCKS=" + std::to_string(socksPort) +
         ", HTTP=" + std::to_string(httpPort) + " (takes effect on next reconnect)");
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::resetLocalProxyPorts() {
  // With both keys gone, the port getters return their defaults.
  removeKey(keys::kLocalSocksPort);
  removeKey(keys::kLocalHttpPort);
  appLog(std::string(kTag) + "Local proxy ports reset to defaults");
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setEnableSocksProxy(bool on) {
  // No field is updated, because enableSocksProxy() reads the store each time.
  writeRequired(store().setBool(keys::kEnableSocksProxy, on), keys::kEnableSocksProxy);
  appLog(std::string(kTag) + "SOCKS proxy listener " + (on ? "ENABLED" : "disabled") + " (takes effect on next reconnect)");
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setLanProxyEnabled(bool enabled) {
  writeRequired(store().setBool(keys::kLanProxyEnabled, enabled), keys::kLanProxyEnabled);
  appLog(std::string(kTag) + "LAN proxy exposure " + (enabled ? "ENABLED" : "disabled") + " (takes effect on next reconnect)");
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setCustomDnsServers(std::vector<std::string> servers) {
  std::vector<std::string> normalized;
  // Blank entries are dropped, so an empty second input field is no error. After that a single bad
  // address refuses the whole list before anything is written.
  for (const auto& s : servers) {
    auto t = trimmed(s);
    if (!t.empty()) normalized.push_back(std::move(t));
  }
  if (auto bad = firstInvalidDnsServer(normalized)) throw ArgumentError("\"" + *bad + "\" is not a valid IP address");
  // An empty list is stored as no key at all, which the next load reads as not set.
  if (!normalized.empty()) {
    writeRequired(store().setStringList(keys::kCustomDnsServers, normalized), keys::kCustomDnsServers);
  } else {
    removeKey(keys::kCustomDnsServers);
  }
  // Only a list the store kept is in force: the next connect and start read the same.
  customDnsServers_ = std::move(normalized);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setAllowIntranetDns(bool value) {
  allowIntranetDns_ = value;
  writeRequired(store().setBool(keys::kAllowIntranetDns, value), keys::kAllowIntranetDns);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::setUdpFailLoud(bool value) {
  udpFailLoud_ = value;
  writeRequired(store().setBool(keys::kUdpFailLoud, value), keys::kUdpFailLoud);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::toggleFavorite(std::string nodeName) {
  // Removing one entry is enough, since neither load() nor this method lets a name in twice. A new
  // favourite goes to the end.
  if (const auto it = std::find(favourites_.begin(), favourites_.end(), nodeName); it != favourites_.end()) {
    favourites_.erase(it);
  } else {
    favourites_.push_back(std::move(nodeName));
  }
  writeRequired(store().setStringList(keys::kFavoriteNodes, favourites_), keys::kFavoriteNodes);
  notify();
  co_return;
}

QCoro::Task<bool> SettingsService::setLastUsedNode(std::string nodeName) {
  std::string name = trimmed(nodeName);
  // A blank name is refused with false and leaves the stored node alone.
  if (name.empty()) co_return false;
  auto write = [this, name]() -> QCoro::Task<bool> {
    auto& prefs = store();
    // Read inside the queued write, not when the call was made, so a rollback returns to what the
    // store held when this write began.
    const auto previous = guardedRead<std::string>(keys::kLastUsedNode);
    // Success needs both an accepted write and the same name read back; memory changes only then,
    // so a failure has only the store to put back.
    if (prefs.setString(keys::kLastUsedNode, name) && guardedRead<std::string>(keys::kLastUsedNode) == name) {
      lastUsedNode_ = name;
      co_return true;
    }
    // The start-up auto-connect trusts memory and file alike: keep both on the previous node.
    if (previous) prefs.setString(keys::kLastUsedNode, *previous);
    else prefs.remove(keys::kLastUsedNode);
    appLog(std::string(kTag) + "Last used node was not persisted");
    co_return false;
  };
  co_return co_await lastUsedNodeChain_.enqueue(std::move(write));
}

QCoro::Task<void> SettingsService::addConnectionHistory(nlohmann::ordered_json record) {
  history_.insert(history_.begin(), std::move(record));
  // The new record went in at the front, so cutting the tail drops the oldest.
  if (history_.size() > kConnectionHistoryLimit) history_.resize(kConnectionHistoryLimit);
  co_await saveConnectionHistory();
}

QCoro::Task<void> SettingsService::deleteConnectionHistoryAt(std::size_t index) {
  // An index past the end is ignored, with no write and no notification.
  if (index >= history_.size()) co_return;
  history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(index));
  co_await saveConnectionHistory();
}

QCoro::Task<void> SettingsService::clearConnectionHistory() {
  history_.clear();
  // Removing the key is enough, since loading treats an absent history as empty.
  removeKey(keys::kConnectionHistory);
  notify();
  co_return;
}

QCoro::Task<void> SettingsService::saveConnectionHistory() {
  // The whole list is written anew as one JSON text on each change; notify() follows only if the
  // store took it.
  writeRequired(store().setString(keys::kConnectionHistory, nlohmann::ordered_json(history_).dump()),
                keys::kConnectionHistory);
  notify();
  co_return;
}

// ---- personal colours ----

std::optional<PersonalThemeColors> SettingsService::parsePersonalThemeColors(const std::optional<std::string>& text) const {
  // Absent and invalid both give nullopt, so a caller that must tell them apart has to ask the
  // store whether the key exists.
  if (!text) return std::nullopt;
  try {
    return parsePersonalThemeColorsDocument(*text);
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "Ignoring invalid personal theme colors (" + faultTypeName(e) + ")");
    return std::nullopt;
  }
}

std::optional<std::string> SettingsService::readLegacyThemeColor(const char* key) const {
  auto value = guardedRead<std::string>(key);
  // Older values are not trimmed: "#00ff00" becomes "#00FF00", but " #112233" has eight characters
  // and counts as unset.
  if (!value || !isThemeColorHex(*value)) return std::nullopt;
  return toUpperAscii(*value);
}

void SettingsService::removeLegacyThemeColorKeys() {
  for (const char* key : kLegacyColorKeys) {
    // Caught per key, so one that cannot be removed does not keep the others. A leftover is tried
    // again at the next load that finds a valid document.
    try {
      if (store().contains(key) && !store().remove(key)) throw FileSystemException(std::string("Could not remove ") + key);
    } catch (const std::exception& e) {
      appLog(std::string(kTag) + "Failed to remove migrated theme key (" + faultTypeName(e) + ")");
    }
  }
}

void SettingsService::migratePersonalThemeColors() {
  // True for an unreadable document too; that difference decides further down whether anything may
  // be written.
  const bool hasDocument = store().contains(keys::kUserThemeColors);
  if (hasDocument) {
    // A valid document wins over any older keys, which are then removed without being read.
    if (auto parsed = parsePersonalThemeColors(guardedRead<std::string>(keys::kUserThemeColors))) {
      colors_ = *parsed;
      removeLegacyThemeColorKeys();
      return;
    }
  }
  PersonalThemeColors legacy;
  for (std::size_t i = 0; i < kLegacyColorKeys.size(); ++i) legacy.slots[i] = readLegacyThemeColor(kLegacyColorKeys[i]);
  colors_ = legacy;
  // An existing document that could not be parsed is never overwritten here: the older colours
  // apply in memory and their keys stay. With no older colour set, no document is created.
  if (hasDocument || !legacy.anySet()) return;
  try {
    const std::string document = legacy.toJson();
    // The older keys are the only stored copy until the new document reads back identically, so
    // they are removed only after this check.
    if (store().setString(keys::kUserThemeColors, document) &&
        guardedRead<std::string>(keys::kUserThemeColors) == document) {
      removeLegacyThemeColorKeys();
    } else {
      appLog(std::string(kTag) + "Failed to migrate personal theme colors");
    }
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "Failed to migrate personal theme colors (" + faultTypeName(e) + ")");
  }
}

bool SettingsService::personalThemeColorsPersisted(const PersonalThemeColors& colors) const {
  if (!store_ || colors_ != colors) return false;
  try {
    // Compares the exact text, so a document with the same colours but other spacing counts as not
    // persisted and is written again.
    return store_->getString(keys::kUserThemeColors) == colors.toJson();
  } catch (const std::exception&) {
    return false;
  }
}

QCoro::Task<void> SettingsService::setPersonalThemeColors(std::optional<std::string> primary,
                                                          std::optional<std::string> lightBackground,
                                                          std::optional<std::string> lightNavigation,
                                                          std::optional<std::string> darkBackground,
                                                          std::optional<std::string> darkNavigation) {
  PersonalThemeColors next;
  const std::array<std::optional<std::string>*, 5> inputs{&primary, &lightBackground, &lightNavigation, &darkBackground,
                                                          &darkNavigation};
  // All five are normalized before anything else happens, so one bad colour rejects the call with
  // store, memory and counter untouched.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    next.slots[i] = normalizeThemeColorHex(*inputs[i], personalThemeColorField(kPersonalThemeColorSlots[i]));
  // The shortcut is valid only with no write pending. If A is stored, B is queued and A is asked
  // for again, A would look persisted, the call would return, and B would then win.
  if (colorWritesPending_ == 0 && personalThemeColorsPersisted(next)) co_return;
  ++colorWritesPending_;
  // Lowers the counter however the write ends, by return or by exception; a count left too high
  // would disable the shortcut above for good.
  struct Release {
    int& pending;
    ~Release() { --pending; }
  };
  auto write = [this, next]() -> QCoro::Task<void> {
    Release release{colorWritesPending_};
    co_await writePersonalThemeColors(next);
  };
  co_await colorChain_.enqueue(std::move(write));
}

QCoro::Task<void> SettingsService::writePersonalThemeColors(PersonalThemeColors colors) {
  store();  // before reading the previous document: without a handle it would read as absent
  const std::string document = colors.toJson();
  const auto previous = guardedRead<std::string>(keys::kUserThemeColors);
  // Checked again when the write's turn comes, since an earlier one may have stored the same
  // colours; listeners are then not called twice.
  if (colors_ == colors && previous == document) co_return;
  try {
    // A refused write and a differing read-back both become StateError and share the rollback
    // below with exceptions from the store itself.
    if (!store().setString(keys::kUserThemeColors, document) ||
        guardedRead<std::string>(keys::kUserThemeColors) != document)
      throw StateError("Failed to persist personal theme colors");
  } catch (const std::exception& e) {
    // Only the store needs undoing, because colors_ is assigned after the try block. The rethrow
    // lets the caller see the original failure.
    restorePersonalThemeColors(previous);
    appLog(std::string(kTag) + "Failed to persist personal theme colors (" + faultTypeName(e) + ")");
    throw;
  }
  colors_ = colors;
  notify();
  // Comes last, when the document is known to be stored; a failure here is only logged and does
  // not turn the save into an error.
  removeLegacyThemeColorKeys();
}

void SettingsService::restorePersonalThemeColors(const std::optional<std::string>& previous) {
  try {
    // With no previous document the key is removed, so the rejected one does not stay behind.
    // Otherwise the old text goes back verbatim. Faults here are logged and not thrown, so they
    // cannot replace the error that caused the rollback.
    bool ok = previous ? store().setString(keys::kUserThemeColors, *previous) : store().remove(keys::kUserThemeColors);
    if (!ok) appLog(std::string(kTag) + "Could not confirm personal theme color rollback");
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "Failed to restore personal theme colors (" + faultTypeName(e) + ")");
  }
}

}  // namespace kq
