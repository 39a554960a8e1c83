#pragma once
// The diagnostics' running marker "running.json": {"boot_ms", "pid", "tunnel"} of this process,
// rewritten when the tunnel flag changes and deleted by the clean exit. A marker left with the
// tunnel up by a run of this same boot means that run was killed while connected.
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace kq {

class DiagTrail;

class RunningMarker {
 public:
  static constexpr const char* kFileName = "running.json";
  static constexpr std::int64_t kSameBootSlackMs = 120000;

  struct Environment {
    std::function<std::optional<std::filesystem::path>()> directory;  // diagDirectory
    std::function<nlohmann::ordered_json()> bootInfo = &RunningMarker::bootInfo;
    std::int64_t pid = 0;
  };

  explicit RunningMarker(Environment environment);

  // Reads the previous run's marker (a killed connected run becomes an error record of the trail)
  // and writes this run's. True when a killed run was found. Never throws.
  bool check(DiagTrail& trail);
  // Rewrites the marker when the flag changes.
  void setTunnelState(bool up);
  // The clean exit: no marker is left behind.
  void remove() noexcept;

  // {"boot_ms": now − time since boot} or an empty map.
  static nlohmann::ordered_json bootInfo();
  static bool isSameBoot(const nlohmann::ordered_json& previous, const nlohmann::ordered_json& current);

 private:
  void write() noexcept;

  Environment env_;
  std::optional<std::filesystem::path> file_;
  nlohmann::ordered_json marker_;
  bool tunnel_ = false;
};

}  // namespace kq
