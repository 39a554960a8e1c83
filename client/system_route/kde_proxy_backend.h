#pragma once
// The KDE proxy settings: group "Proxy Settings" of kioslaverc, written with kwriteconfig6|5 and
// read with the matching kreadconfig, one key per process. An absent key reads as empty, and an
// empty value is written as a deletion. Values are free text another program may have written: one
// that does not parse (a port of 70000) is kept as it is and names nothing of ours.
#include "client/system_route/desktop_proxy_backend.h"

namespace kq {

class KdeProxyBackend : public DesktopProxyBackend {
 public:
  // `writeTool` is "kwriteconfig6" or "kwriteconfig5"; reads use the kreadconfig of that version.
  KdeProxyBackend(LinuxProxyCommand command, std::string writeTool);

  std::string name() const override { return "kde"; }
  std::string displayName() const override { return "KDE"; }
  QCoro::Task<ProxyItemValues> readAll() const override;
  QCoro::Task<void> write(const std::string& item, const std::string& value) const override;
  // The KIO reparse signal on the session bus; a failure is only logged.
  QCoro::Task<void> announceChange() const override;

  ProxyItemValues appliedValues(const ProxyItemValues& snapshot, LocalProxyListeners listeners,
                                const std::vector<std::string>& ownedBypass) const override;
  bool sameValue(const std::string& item, const std::string& a, const std::string& b) const override;
  bool targetsOwnedPort(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  bool namesOwnedServer(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  ProxyItemValues clearedOwnedServers(const ProxyItemValues& values, LocalProxyListeners owned) const override;
  std::string bypassItem() const override { return "NoProxyFor"; }
  std::string modeItem() const override { return "ProxyType"; }
  std::string modeOff() const override { return "0"; }
  std::string modeManual() const override { return "1"; }
  std::vector<std::string> bypassEntries(const std::string& value) const override;
  std::string renderBypass(const std::vector<std::string>& entries) const override;

 private:
  LinuxProxyCommand command_;
  std::string writeTool_;
  std::string readTool_;
};

}  // namespace kq
