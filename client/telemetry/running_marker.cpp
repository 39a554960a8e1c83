/*
 * Detects at start-up that an earlier run was killed while its tunnel was up, and keeps a small
 * JSON file that lets the next run do the same. check must come first: it judges the old file,
 * records a kill in the trail, then overwrites the file with this process's data. After that
 * setTunnelState rewrites it on each change of the flag, and remove deletes it on a clean exit.
 * The chosen path in file_ links these steps; while it is unset, nothing is written or deleted.
 */
#include "client/telemetry/running_marker.h"

#include <time.h>

#include <chrono>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/crash_report.h"

namespace kq {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A run killed inside the marker's atomic write leaves its temporary; nothing else would remove it.
void removeStrayTemporaries(const fs::path& file) {
  // Matches names such as ".running.json.x.tmp", so other files in the folder stay. With the error
  // code, a folder that does not exist yet gives an empty loop and no exception.
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) fs::remove(entry.path(), ec);
  }
}

}  // namespace

RunningMarker::RunningMarker(Environment environment) : env_(std::move(environment)) {}

json RunningMarker::bootInfo() {
  // CLOCK_BOOTTIME counts suspended time too, as the boot time must.
  timespec up{};
  if (::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return json::object();
  const std::int64_t upMs = static_cast<std::int64_t>(up.tv_sec) * 1000 + up.tv_nsec / 1000000;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return json{{"boot_ms", nowMs - upMs}};
}

bool RunningMarker::isSameBoot(const json& previous, const json& current) {
  const auto text = [](const json& m, const char* key) -> const json* {
    const auto it = m.find(key);
    return it != m.end() ? &*it : nullptr;
  };
  const json* prevBoot = text(previous, "boot");
  const json* curBoot = text(current, "boot");
  // When both sides have a boot text it decides alone, and differing texts are not rescued by
  // close boot times. Two empty texts do not count as equal.
  if (prevBoot && curBoot && prevBoot->is_string() && curBoot->is_string())
    return !prevBoot->get_ref<const std::string&>().empty() && *prevBoot == *curBoot;
  const json* prevMs = text(previous, "boot_ms");
  const json* curMs = text(current, "boot_ms");
  if (prevMs && curMs && prevMs->is_number_integer() && curMs->is_number_integer()) {
    const auto a = prevMs->get<std::int64_t>();
    const auto b = curMs->get<std::int64_t>();
    // Both are far from the limits: boot times in ms since the epoch.
    if (a < 0 || b < 0) return false;
    // The boot time is derived from the wall clock, so a clock correction shifts it within one
    // boot. A gap of 120000 ms still matches; 120001 does not.
    return (a > b ? a - b : b - a) <= kSameBootSlackMs;
  }
  return false;
}

bool RunningMarker::check(DiagTrail& trail) {
  bool killed = false;
  json boot;
  std::optional<fs::path> file;
  try {
    const auto dir = env_.directory ? env_.directory() : std::nullopt;
    if (!dir) return false;
    // The path is set before anything is read, so a failure while reading or parsing still leads
    // to a fresh marker below.
    file = *dir / kFileName;
    boot = env_.bootInfo ? env_.bootInfo() : json::object();
    if (!boot.is_object()) boot = json::object();
    std::error_code ec;
    if (fs::exists(*file, ec)) {
      const auto bytes = readFileBytes(*file);
      if (!bytes) throw StateError("running marker unreadable");
      const json previous = json::parse(*bytes);
      const auto tunnel = previous.is_object() ? previous.find("tunnel") : previous.end();
      // The flag must be the JSON value true; a number or a string does not count. A flag left by
      // a run before a reboot is ignored, as the reboot itself may have ended that run.
      if (previous.is_object() && tunnel != previous.end() && *tunnel == true && isSameBoot(previous, boot)) {
        recordErrorBreadcrumb(trail, {.context = "previous-killed", .code = "KQ-C207", .kind = "process_killed",
                                      .stage = "desktop_marker"});
        killed = true;
      }
    }
  } catch (const std::exception& e) {
    // A malformed marker is replaced by this run's; left as it is, it would hide every later kill.
    appLog("[DiagCenter] running marker: " + errorText(e));
    killed = false;
  }
  if (!file) return false;
  removeStrayTemporaries(*file);
  // If bootInfo threw, boot is still null, and the first key set turns it into an object. The
  // marker then lacks boot_ms, and the next run will not report a kill from it.
  marker_ = boot;
  marker_["pid"] = env_.pid;
  marker_["tunnel"] = tunnel_;
  file_ = file;
  write();
  return killed;
}

void RunningMarker::setTunnelState(bool up) {
  if (up == tunnel_) return;
  // The flag is kept even before check has chosen a file; check then writes it with the first
  // marker.
  tunnel_ = up;
  if (!file_) return;
  marker_["tunnel"] = up;
  write();
}

void RunningMarker::write() noexcept {
  try {
    ensurePrivateDir(file_->parent_path());
    writeFileAtomic(*file_, marker_.dump());
    crashStep("marker_written");
  } catch (...) {
    // The next tunnel change writes it again.
  }
}

// file_ stays set, so a later change of the tunnel flag would create the file again. Call this
// after the last setTunnelState.
void RunningMarker::remove() noexcept {
  if (!file_) return;
  std::error_code ec;
  fs::remove(*file_, ec);
}

}  // namespace kq
