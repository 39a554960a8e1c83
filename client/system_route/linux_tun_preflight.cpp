#include "client/system_route/linux_tun_preflight.h"

#include <fstream>
#include <string>

#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

constexpr int kCapNetAdmin = 12;

void log(const std::string& text) { appLog("[LinuxTunPreflight] " + text); }

}  // namespace

LinuxTunPreflight::LinuxTunPreflight(std::function<bool()> holdsNetAdmin) : holdsNetAdmin_(std::move(holdsNetAdmin)) {}

bool LinuxTunPreflight::processHoldsNetAdmin() {
  // The kernel's own view of this process, without linking a capability library for one bit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    try {
      const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
      return (effective >> kCapNetAdmin) & 1ULL;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

WindowsTunPreflightStatus LinuxTunPreflight::status(TunnelMode storedMode) const {
  if (storedMode != TunnelMode::tun) return WindowsTunPreflightStatus::notApplicable;
  return holdsNetAdmin_() ? WindowsTunPreflightStatus::ready : WindowsTunPreflightStatus::needsAdmin;
}

QCoro::Task<void> LinuxTunPreflight::ensureReady() {
  if (!holdsNetAdmin_()) {
    log("CAP_NET_ADMIN not held; TUN refused before anything starts");
    throw LinuxTunRequiresCapabilityException();
  }
  co_return;
}

QCoro::Task<ElevatedRestartResult> LinuxTunPreflight::restartElevated() {
  log("no elevated restart on Linux: the application never runs elevated");
  co_return ElevatedRestartResult::failed;
}

}  // namespace kq
