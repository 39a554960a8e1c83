#pragma once
// An in-memory Windows for the proxy tests: the current user's registry (Internet Settings values
// and the Connections blobs), the WinInet LAN and RAS settings, the RAS phonebook, and reg.exe
// over the same registry. Failures can be injected per call kind and name, and a hook sees every
// call, so a test can play another program that writes while an operation runs.
//
// As on Windows, writing the LAN's WinInet settings also rewrites the legacy registry values.
// Thread-safe: WinInet calls come from worker threads, registry calls from the UI thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/system_route/system_command.h"
#include "client/system_route/windows/win_inet_operations.h"
#include "client/system_route/windows/windows_proxy_ownership.h"
#include "client/system_route/windows/windows_registry.h"

namespace kq::test {

class InMemoryWindows : public WindowsRegistry, public WinInetOperations {
 public:
  InMemoryWindows();

  // ---- state, for arranging and checking ----
  void setDword(const std::string& name, std::uint32_t value);
  void setString(const std::string& name, const std::string& text, std::uint32_t type = kRegSz);
  void setRaw(const std::string& name, RawRegistryValue value);
  void removeValue(const std::string& name);
  // The value as the proxy code reads it ({"exists": false} when absent).
  RegistryValueState value(const std::string& name) const;
  void setBlob(const std::string& name, ConnectionBlob blob);
  std::optional<ConnectionBlob> blob(const std::string& name) const;
  void removeInternetSettingsKey();

  void setLan(WinInetProxyRecord record);
  WinInetProxyRecord lan() const;
  // Adds or replaces a RAS entry (listed in the phonebook in insertion order).
  void setRas(WinInetProxyRecord record);
  void removeRas(const std::string& name);
  std::optional<WinInetProxyRecord> ras(const std::string& name) const;
  // The phonebook as listed by the enumeration (may differ from the stored records).
  void setRasListing(std::vector<std::string> names);

  // ---- failures: "query:<name>", "set:<name>", "delete:<name>", "registry" (every registry call,
  // as an unbound advapi32), "read:<connection>", "write:<connection>" (LAN for the LAN), "enumerate",
  // "notify", "wininet" (every WinInet call, as an unloadable wininet.dll), "reg" (reg.exe exits 1) ----
  void fail(const std::string& what);
  void heal(const std::string& what);

  // Called after every call with its kind and name (as in fail()), outside the lock: "query:ProxyServer",
  // "read:LAN", "write:VPN", "enumerate", "notify", "reg query".
  void onCall(std::function<void(const std::string& call)> hook);
  // Every call made so far, in order.
  std::vector<std::string> calls() const;
  void clearCalls();
  std::vector<std::vector<std::string>> regCommands() const;

  // reg.exe over this registry: "query", "add", "delete" of the Internet Settings key.
  SystemCommandRunner regExe();

  // WindowsRegistry
  std::optional<RawRegistryValue> queryValue(std::uint32_t root, std::string_view subkey, std::string_view name) override;
  void setValue(const std::vector<std::uint8_t>& bytes, std::uint32_t root, std::string_view subkey, std::uint32_t type,
                std::string_view name) override;
  void deleteValue(std::uint32_t root, std::string_view name) override;

  // WinInetOperations
  WinInetProxyRecord readPerConnectionOptions(const std::optional<std::string>& connection) override;
  void writePerConnectionOptions(const WinInetProxyRecord& record) override;
  std::vector<std::string> enumerateRasEntries() override;
  void notifySettingsChanged() override;

  int notifications() const;

 private:
  struct NamedValue {
    std::string name;  // as written; lookups ignore letter case, as the registry does
    RawRegistryValue value;
  };
  using Values = std::map<std::string, NamedValue>;  // by lower-cased name
  void record(const std::string& call);
  QCoro::Task<SystemCommandResult> runRegCommand(SystemCommand command);
  void throwIfFailing(const std::string& what, bool wininet) const;  // with mutex_ held
  Values* keyOf(std::string_view subkey);                           // with mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, Values> keys_;  // lower-cased subkey
  WinInetProxyRecord lan_;
  std::vector<WinInetProxyRecord> ras_;
  std::optional<std::vector<std::string>> rasListing_;
  std::set<std::string> failing_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> regCommands_;
  int notifications_ = 0;
};

}  // namespace kq::test
