#pragma once
// The GNOME proxy settings (org.gnome.system.proxy and its http, https and socks children): through
// GIO in this process where it reaches the store the commands would use, else through gsettings,
// read in one `gsettings list-recursively` per state read. Both give values as gsettings prints
// them, so one that does not parse fails the read.
#include <map>
#include <memory>
#include <string>

#include "client/system_route/desktop_proxy_backend.h"
#include "client/system_route/gio_proxy_settings.h"

namespace kq {

class GnomeProxyBackend : public DesktopProxyBackend {
 public:
  explicit GnomeProxyBackend(LinuxProxyCommand command, std::shared_ptr<const GioProxySettings> inProcess = nullptr)
      : command_(std::move(command)), inProcess_(std::move(inProcess)) {}

  // True when the proxy schema is installed (`gsettings get org.gnome.system.proxy mode` exits 0).
  static QCoro::Task<bool> available(const LinuxProxyCommand& command);

  std::string name() const override { return "gnome"; }
  std::string displayName() const override { return "GNOME"; }
  QCoro::Task<ProxyItemValues> readAll() const override;
  QCoro::Task<void> write(const std::string& item, const std::string& value) const override;
  QCoro::Task<void> announceChange() const override { co_return; }  // dconf tells its readers

  ProxyItemValues appliedValues(const ProxyItemValues& snapshot, LocalProxyListeners listeners,
                                const std::vector<std::string>& ownedBypass) const override;
  bool sameValue(const std::string& item, const std::string& a, const std::string& b) const override;
  bool targetsOwnedPort(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  bool namesOwnedServer(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  ProxyItemValues clearedOwnedServers(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  std::string bypassItem() const override { return "ignore_hosts"; }
  std::string modeItem() const override { return "mode"; }
  std::string modeOff() const override { return "'none'"; }
  std::string modeManual() const override { return "'manual'"; }
  std::vector<std::string> bypassEntries(const std::string& value) const override;
  std::string renderBypass(const std::vector<std::string>& entries) const override;

 private:
  QCoro::Task<std::map<std::string, std::string>> listing() const;

  LinuxProxyCommand command_;
  std::shared_ptr<const GioProxySettings> inProcess_;  // none: the gsettings commands
};

}  // namespace kq
