#pragma once
// One Linux desktop's proxy settings (GNOME through gsettings, KDE through kioslaverc): how they
// are read and written, and what "applied", "ours" and "released" mean in its own value forms.
// Values are kept verbatim as the desktop prints them, so a stored value is written back as it
// was; comparisons parse them (GNOME "@as []" equals "[]", KDE "host port" equals "host:port").
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/system_route/linux_proxy_command.h"
#include "client/system_route/system_proxy_ops.h"

namespace kq {

// Item name → value text, in the backend's item order.
using ProxyItemValues = std::vector<std::pair<std::string, std::string>>;

const std::string* findItem(const ProxyItemValues& values, const std::string& item);
void setItem(ProxyItemValues& values, const std::string& item, std::string value);

struct GnomeProxyItem {
  const char* item;
  const char* schema;
  const char* key;
};

// The GNOME items, in write order (mode last).
inline constexpr std::array<GnomeProxyItem, 8> kGnomeProxyItems{{
    {"http_host", "org.gnome.system.proxy.http", "host"},
    {"http_port", "org.gnome.system.proxy.http", "port"},
    {"https_host", "org.gnome.system.proxy.https", "host"},
    {"https_port", "org.gnome.system.proxy.https", "port"},
    {"socks_host", "org.gnome.system.proxy.socks", "host"},
    {"socks_port", "org.gnome.system.proxy.socks", "port"},
    {"ignore_hosts", "org.gnome.system.proxy", "ignore-hosts"},
    {"mode", "org.gnome.system.proxy", "mode"},
}};

// The kioslaverc keys of group "Proxy Settings", in write order (ProxyType last).
inline constexpr std::array<const char*, 6> kKdeProxyKeys{"httpProxy", "httpsProxy", "socksProxy",
                                                         "ftpProxy",  "NoProxyFor", "ProxyType"};
inline constexpr const char* kKioslaveFile = "kioslaverc";
inline constexpr const char* kKioslaveGroup = "Proxy Settings";

// "kwriteconfig6", else "kwriteconfig5": the first that can be started with "--version",
// whatever its exit code; none when neither starts.
QCoro::Task<std::optional<std::string>> findKdeConfigTool(const LinuxProxyCommand& command);

class DesktopProxyBackend {
 public:
  virtual ~DesktopProxyBackend() = default;

  // "gnome" / "kde": the member of the stored snapshot.
  virtual std::string name() const = 0;
  // "GNOME" / "KDE": the word in log lines and failure texts.
  virtual std::string displayName() const = 0;

  // Every item, live: one state read, each value kept as the desktop printed it. Fails when the
  // settings cannot be read (nothing may be written on such a read).
  virtual QCoro::Task<ProxyItemValues> readAll() const = 0;
  // Writes one item; an empty value deletes a KDE key. Fails when the command fails.
  virtual QCoro::Task<void> write(const std::string& item, const std::string& value) const = 0;
  // Tells the desktop's programs to read the settings again after writes (never fails).
  virtual QCoro::Task<void> announceChange() const = 0;

  // The values the apply writes, in write order (mode last), from the user's snapshot values.
  virtual ProxyItemValues appliedValues(const ProxyItemValues& snapshot, LocalProxyListeners listeners,
                                        const std::vector<std::string>& ownedBypass) const = 0;
  // Whether two texts of an item mean the same; a text that does not parse equals nothing.
  virtual bool sameValue(const std::string& item, const std::string& a, const std::string& b) const = 0;
  // Manual mode with the http item on a loopback host and one of the ports.
  virtual bool targetsOwnedPort(const ProxyItemValues& values, LocalProxyListeners owned) const = 0;
  // Whether any host item names a loopback host with one of the ports, whatever the mode.
  virtual bool namesOwnedServer(const ProxyItemValues& values, LocalProxyListeners owned) const = 0;
  // The host items that name one of the ports, emptied (released form, without the mode).
  virtual ProxyItemValues clearedOwnedServers(const ProxyItemValues& values, LocalProxyListeners owned) const = 0;

  virtual std::string bypassItem() const = 0;
  virtual std::string modeItem() const = 0;
  // The mode value that switches the proxy off ("'none'", "0").
  virtual std::string modeOff() const = 0;
  // The mode value of a proxy set by hand ("'manual'", "1"): ours when its http item names us.
  virtual std::string modeManual() const = 0;
  virtual std::vector<std::string> bypassEntries(const std::string& value) const = 0;
  virtual std::string renderBypass(const std::vector<std::string>& entries) const = 0;
};

}  // namespace kq
