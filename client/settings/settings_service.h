#pragma once
// The user's settings: held in memory, stored in the preferences store under "settings_" keys,
// with defaults, range checks, migrations and change listeners. Runs on the UI thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/settings/personal_theme_colors.h"

namespace kq {

class PreferencesStore;

inline constexpr int kMinLocalPort = 1024;
inline constexpr int kMaxLocalPort = 65535;
inline constexpr int kDefaultSocksPort = 21080;
inline constexpr int kDefaultHttpPort = 21081;
inline constexpr std::size_t kConnectionHistoryLimit = 80;

class SettingsService {
 public:
  using Listener = std::function<void()>;
  using StoreProvider = std::function<PreferencesStore&()>;
  // Checks one stored connection-history record; throws to have it skipped.
  using HistoryRecordCheck = std::function<void(const nlohmann::ordered_json&)>;

  explicit SettingsService(StoreProvider obtainStore);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  static SettingsService& instance();

  // Obtains the store handle again and reloads every value. Failures reach the caller.
  QCoro::Task<void> init();
  QCoro::Task<void> load();

  int addListener(Listener listener);
  void removeListener(int id);
  void setHistoryRecordCheck(HistoryRecordCheck check) { historyCheck_ = std::move(check); }

  // The preferences store handle: null until the service has opened the store.
  PreferencesStore* preferences() const { return store_; }
  // The handle, opening the store first when it is not open yet.
  PreferencesStore& openPreferences() { return store(); }

  // In-memory reads.
  const std::optional<std::string>& language() const { return language_; }
  AppThemeMode themeMode() const { return themeMode_; }
  const PersonalThemeColors& personalThemeColors() const { return colors_; }
  bool autoConnect() const { return autoConnect_.value_or(false); }
  bool killSwitch() const { return killSwitch_.value_or(false); }
  bool notifications() const { return notifications_.value_or(true); }
  bool crashReport() const { return crashReport_ != false; }
  bool allowIntranetDns() const { return allowIntranetDns_.value_or(false); }
  bool udpFailLoud() const { return udpFailLoud_.value_or(false); }
  // Favourite node names, each once, in the order they were added (the stored order).
  const std::vector<std::string>& favourites() const { return favourites_; }
  const std::optional<std::string>& lastUsedNode() const { return lastUsedNode_; }
  std::vector<std::string> customDnsServers() const { return customDnsServers_.value_or(std::vector<std::string>{}); }
  const std::string& routeMode() const { return routeMode_; }
  bool isGlobalRoute() const { return routeMode_ == "global"; }
  TunnelMode tunnelMode() const { return tunnelMode_.value_or(TunnelMode::systemProxy); }
  const std::vector<nlohmann::ordered_json>& connectionHistory() const { return history_; }

  // Reads that go to the store every time (no in-memory copy).
  bool readBool(const std::string& key, bool fallback) const;
  bool hardCutoverOnSwitch() const;
  bool lanProxyEnabled() const;
  bool enableSocksProxy() const;
  int localSocksPort() const;
  int localHttpPort() const;
  int validatePortSetting(const std::string& key, int fallback, bool isSocks) const;

  // Setters: memory, write, notify, in the order each one documents.
  QCoro::Task<void> setTheme(AppThemeMode mode);
  QCoro::Task<void> setLanguage(std::string code);
  QCoro::Task<void> setKillSwitch(bool value);
  QCoro::Task<void> setAutoConnect(bool value);
  QCoro::Task<void> setNotifications(bool value);
  QCoro::Task<void> setTunnelMode(TunnelMode mode);
  QCoro::Task<void> setRouteMode(std::string mode);
  QCoro::Task<void> setLocalProxyPorts(int socksPort, int httpPort);
  QCoro::Task<void> resetLocalProxyPorts();
  QCoro::Task<void> setEnableSocksProxy(bool on);
  QCoro::Task<void> setLanProxyEnabled(bool enabled);
  QCoro::Task<void> setCustomDnsServers(std::vector<std::string> servers);
  QCoro::Task<void> setAllowIntranetDns(bool value);
  QCoro::Task<void> setUdpFailLoud(bool value);
  QCoro::Task<void> toggleFavorite(std::string nodeName);
  // Writes the trimmed name and reads it back; false for a blank name, and false with memory and
  // file left on the previous node when the store did not keep it.
  QCoro::Task<bool> setLastUsedNode(std::string nodeName);

  // Connection history, newest first, at most kConnectionHistoryLimit records (their JSON form).
  QCoro::Task<void> addConnectionHistory(nlohmann::ordered_json record);
  QCoro::Task<void> deleteConnectionHistoryAt(std::size_t index);
  QCoro::Task<void> clearConnectionHistory();
  QCoro::Task<void> saveConnectionHistory();

  // Personal colours: normalised, written through their chain, verified by reading back, rolled
  // back on failure.
  QCoro::Task<void> setPersonalThemeColors(std::optional<std::string> primary, std::optional<std::string> lightBackground,
                                           std::optional<std::string> lightNavigation,
                                           std::optional<std::string> darkBackground,
                                           std::optional<std::string> darkNavigation);
  std::optional<PersonalThemeColors> parsePersonalThemeColors(const std::optional<std::string>& text) const;
  bool personalThemeColorsPersisted(const PersonalThemeColors& colors) const;
  int pendingColorWrites() const { return colorWritesPending_; }

 private:
  template <typename T>
  std::optional<T> guardedRead(const std::string& key) const;
  PreferencesStore& store();
  void notify();

  void migrateLocalProxyFlag();
  void migratePersonalThemeColors();
  std::optional<std::string> readLegacyThemeColor(const char* key) const;
  void removeLegacyThemeColorKeys();
  void loadCustomDnsServers();
  void loadConnectionHistory();
  // A write the store refused fails the caller; the Qt-free store answers false instead of throwing.
  void writeRequired(bool ok, const std::string& key);
  void removeKey(const std::string& key);
  QCoro::Task<void> persistTheme(AppThemeMode mode);
  QCoro::Task<void> writePersonalThemeColors(PersonalThemeColors colors);
  void restorePersonalThemeColors(const std::optional<std::string>& previous);

  StoreProvider obtainStore_;
  PreferencesStore* store_ = nullptr;
  std::map<int, Listener> listeners_;
  int nextListenerId_ = 1;
  HistoryRecordCheck historyCheck_;

  std::optional<std::string> language_;
  AppThemeMode themeMode_ = AppThemeMode::dark;
  PersonalThemeColors colors_;
  std::optional<bool> autoConnect_, killSwitch_, notifications_, crashReport_, allowIntranetDns_, udpFailLoud_;
  std::vector<std::string> favourites_;
  std::optional<std::string> lastUsedNode_;
  std::optional<std::vector<std::string>> customDnsServers_;
  std::string routeMode_ = "rule";
  std::optional<TunnelMode> tunnelMode_;
  std::vector<nlohmann::ordered_json> history_;

  SerialQueue themeChain_;
  SerialQueue colorChain_;
  SerialQueue lastUsedNodeChain_;
  int colorWritesPending_ = 0;
};

}  // namespace kq
