/*
 * Decides whether TUN can run and, on request, has the capability put on the programs that need
 * it. status() and ensureReady() both rest on capabilityAvailable(), which looks at the process
 * first and then at the files, afresh on each call. restartElevated() finds the programs, compares
 * their digests, makes one pkexec call and then asks capabilityAvailable() again. The probes,
 * paths and tools come from setup_, so a caller can replace them.
 */
#include "client/system_route/linux_tun_preflight.h"

#include <fstream>
#include <optional>
#include <string>

#include <linux/capability.h>
#include <sys/xattr.h>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/child_process.h"
#include "client/foundation/text/sha256_text.h"
#include "client/system_route/linux_tun_digests.h"

namespace kq {

namespace {

namespace fs = std::filesystem;

void linuxPreflightLog(const std::string& text) { appLog("[LinuxTunPreflight] " + text); }

LinuxTunGrantSetup shippedPrograms() {
  LinuxTunGrantSetup setup;
  setup.holdsNetAdmin = LinuxTunPreflight::processHoldsNetAdmin;
  // The engine path is looked up at each call, not when the setup is built. An empty list means
  // the path is unknown, and callers take it as not ready.
  setup.programs = []() -> std::vector<fs::path> {
    std::optional<fs::path> engine = ZuvavOroz::instance().enginePath();
    if (!engine) return {};
    return {*engine, engine->parent_path() / kRouteHelperFileName};
  };
  // The keys are bare file names, because programsAreTheBuilds() looks digests up by filename().
  setup.expectedSha256 = {{kEngineProgramFileName, kShippedEngineSha256}, {kRouteHelperFileName, kShippedRouteHelperSha256}};
  return setup;
}

}  // namespace

LinuxTunPreflight::LinuxTunPreflight() : LinuxTunPreflight(shippedPrograms()) {}

LinuxTunPreflight::LinuxTunPreflight(LinuxTunGrantSetup setup) : setup_(std::move(setup)) {}

bool LinuxTunPreflight::processHoldsNetAdmin() {
  // The kernel's own view of this process, without linking a capability library for one bit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    try {
      // The hex mask follows the seven characters of "CapEff:", and stoull skips the white space
      // before it. CAP_NET_ADMIN is bit 12, so a mask of 0x1000 gives 1 after the shift.
      const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
      return (effective >> CAP_NET_ADMIN) & 1ULL;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool LinuxTunPreflight::fileCarriesNetAdmin(const fs::path& file) {
  vfs_ns_cap_data data{};
  const ssize_t size = ::getxattr(file.c_str(), "security.capability", &data, sizeof data);
  // A failed getxattr returns -1; the casts keep the comparison signed, so -1 is refused as too
  // short. Accepted are exactly the size of revision 1, or at least that of revision 2, which also
  // admits the longer revision 3.
  if (size != static_cast<ssize_t>(XATTR_CAPS_SZ_1) && size < static_cast<ssize_t>(XATTR_CAPS_SZ_2)) return false;
  const uint32_t revision = data.magic_etc & VFS_CAP_REVISION_MASK;
  if (revision != VFS_CAP_REVISION_1 && revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3) return false;
  // Permitted alone is no grant: the engine never raises a capability itself.
  if (!(data.magic_etc & VFS_CAP_FLAGS_EFFECTIVE)) return false;
  // Each data entry covers 32 capabilities, so number 12 is bit 12 of entry 0.
  return data.data[CAP_NET_ADMIN / 32].permitted & (1u << (CAP_NET_ADMIN % 32));
}

bool LinuxTunPreflight::capabilityAvailable() const {
  if (setup_.holdsNetAdmin && setup_.holdsNetAdmin()) return true;
  const std::vector<fs::path> programs = setup_.programs ? setup_.programs() : std::vector<fs::path>{};
  // Without this check an empty list would pass the loop below and count as ready.
  if (programs.empty()) return false;
  for (const fs::path& program : programs) {
    if (!fileCarriesNetAdmin(program)) return false;
  }
  return true;
}

WindowsTunPreflightStatus LinuxTunPreflight::status(TunnelMode storedMode) const {
  if (storedMode != TunnelMode::tun) return WindowsTunPreflightStatus::notApplicable;
  return capabilityAvailable() ? WindowsTunPreflightStatus::ready : WindowsTunPreflightStatus::needsAdmin;
}

QCoro::Task<void> LinuxTunPreflight::ensureReady() {
  if (!capabilityAvailable()) {
    linuxPreflightLog("CAP_NET_ADMIN neither held nor carried by the engine and the route helper; TUN refused before anything starts");
    throw LinuxTunRequiresCapabilityException();
  }
  co_return;
}

QCoro::Task<bool> LinuxTunPreflight::programsAreTheBuilds(std::vector<fs::path> programs) {
  // setcap runs as root on these paths: only the files this build made may get the capability.
  std::map<std::string, std::string> expected = setup_.expectedSha256;
  // The check holds its own copies of the paths and digests, so it does not reach into this object
  // while it runs on the worker. It returns the reason for refusing, or an empty string when all
  // programs match.
  auto check = [programs, expected]() -> std::string {
    for (const fs::path& program : programs) {
      auto digest = expected.find(program.filename().string());
      if (digest == expected.end() || digest->second.empty()) return program.string() + " has no digest in this build";
      std::optional<std::string> bytes;
      try {
        bytes = readFileBytes(program);
      } catch (const std::exception& e) {
        return "cannot read " + program.string() + ": " + errorText(e);
      }
      if (!bytes) return program.string() + " is missing";
      const std::string actual = sha256Hex(*bytes);
      if (actual != digest->second) {
        return "SHA-256 " + actual + " of " + program.string() + " is not the build's " + digest->second;
      }
    }
    return {};
  };
  const std::string refusal = co_await runOnWorker(std::move(check), "kq-tun-hash");
  if (!refusal.empty()) linuxPreflightLog("capability not requested: " + refusal);
  co_return refusal.empty();
}

QCoro::Task<ElevatedRestartResult> LinuxTunPreflight::restartElevated() {
  const std::vector<fs::path> programs = setup_.programs ? setup_.programs() : std::vector<fs::path>{};
  if (programs.empty()) {
    linuxPreflightLog("capability not requested: the engine is not beside the core");
    co_return ElevatedRestartResult::failed;
  }
  // The digests are compared before the prompt, so a mismatch ends here without asking the user.
  const bool genuine = co_await programsAreTheBuilds(programs);
  if (!genuine) co_return ElevatedRestartResult::failed;

  // One command covers all programs, so there is one prompt. With two programs the list is setcap,
  // cap_net_admin+ep, engine, cap_net_admin+ep, helper.
  std::vector<std::string> arguments{setup_.setcap};
  for (const fs::path& program : programs) arguments.insert(arguments.end(), {"cap_net_admin+ep", program.string()});
  ChildProcessResult result;
  try {
    linuxPreflightLog("asking polkit to give CAP_NET_ADMIN to the engine and the route helper");
    result = co_await runChildToCompletion(setup_.pkexec, arguments, setup_.promptLimit, *setup_.clock);
  } catch (const std::exception& e) {
    linuxPreflightLog("pkexec could not be started: " + errorText(e));
    co_return ElevatedRestartResult::failed;
  }
  // Tested before the general failure below, because 126 is non-zero too and would otherwise be
  // reported as failed.
  if (result.exitCode == kPkexecDismissed) {
    linuxPreflightLog("the user declined the capability prompt");
    co_return ElevatedRestartResult::cancelled;
  }
  if (result.timedOut || result.exitCode != 0) {
    linuxPreflightLog("the capability grant failed (exit " + std::to_string(result.exitCode) + "): " + result.standardError);
    co_return ElevatedRestartResult::failed;
  }
  // Exit code 0 alone is not enough. The state is read again, so `granted` is returned only when
  // status() would also say ready.
  if (!capabilityAvailable()) {
    linuxPreflightLog("pkexec succeeded but the programs do not carry CAP_NET_ADMIN");
    co_return ElevatedRestartResult::failed;
  }
  linuxPreflightLog("CAP_NET_ADMIN granted; the connect starts again");
  co_return ElevatedRestartResult::granted;
}

}  // namespace kq
