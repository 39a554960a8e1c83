#pragma once
// LinuxTunPreflight: the Linux answer to a TUN connect. The device, its sockets' mark and the
// routes need CAP_NET_ADMIN. TUN is ready when this process holds it (root), or when the two
// shipped programs the core leaves that work to carry it as a file capability: the engine (it
// creates the device and marks its own sockets, which no pre-made device would spare it) and the
// route helper "zuvroute" (it takes only the core's own routes and rules). Otherwise the connect
// is refused with the administrator prompt's error; the prompt's "restart" is one polkit request
// (pkexec by absolute path) that runs setcap on those two programs after their SHA-256 matched the
// build's, and the connect is then started again. The application itself never runs elevated.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/system_route/tun_preflight.h"

namespace kq {

struct LinuxTunGrantSetup {
  static constexpr const char* kPkexec = "/usr/bin/pkexec";
  static constexpr const char* kSetcap = "/usr/sbin/setcap";

  // Whether this process holds CAP_NET_ADMIN in its effective set.
  std::function<bool()> holdsNetAdmin;
  // The programs that need the capability, by absolute path; empty when they cannot be found.
  std::function<std::vector<std::filesystem::path>()> programs;
  // The build's SHA-256 of each program, by file name; a program without one is never granted.
  std::map<std::string, std::string> expectedSha256;
  std::string pkexec = kPkexec;
  std::string setcap = kSetcap;
  // How long the user may take over the password prompt.
  std::chrono::milliseconds promptLimit{std::chrono::minutes(5)};
  Clock* clock = &Clock::system();
};

class LinuxTunPreflight : public TunPreflight {
 public:
  // pkexec's answer when the user dismissed its prompt.
  static constexpr int kPkexecDismissed = 126;

  // The shipped engine and route helper beside the loaded core, with this build's digests.
  LinuxTunPreflight();
  explicit LinuxTunPreflight(LinuxTunGrantSetup setup);

  WindowsTunPreflightStatus status(TunnelMode storedMode) const override;
  // Raises LinuxTunRequiresCapabilityException without the capability.
  QCoro::Task<void> ensureReady() override;
  // The grant: `granted` once both programs carry the capability, `cancelled` when the user
  // declined, `failed` for anything else (a digest that is not the build's, no pkexec).
  QCoro::Task<ElevatedRestartResult> restartElevated() override;

  bool capabilityAvailable() const;

  static bool processHoldsNetAdmin();
  // Whether the file's capability set gives CAP_NET_ADMIN, permitted and effective, on exec.
  static bool fileCarriesNetAdmin(const std::filesystem::path& file);

 private:
  QCoro::Task<bool> programsAreTheBuilds(std::vector<std::filesystem::path> programs);

  LinuxTunGrantSetup setup_;
};

}  // namespace kq
