#pragma once
// The connection manager's handle on one of the core's lane rule sets ("lane-ip" or "lane-dl"). The
// calls only queue work inside the core, so they are made on the calling thread (the core binding
// logs a slow one); each answers none when the core or its function is missing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kq {

class ZuvavOroz;

inline constexpr const char* kLaneIpSlot = "lane-ip";
inline constexpr const char* kLaneRuleSetSlot = "lane-dl";

// The core's rule-set functions; ZuvavOroz's by default, a script in tests.
struct LaneRuleSetCalls {
  std::function<std::optional<std::int64_t>(const std::string& name, const std::string& text)> reloadInline;
  std::function<std::optional<std::int64_t>(const std::string& name, const std::string& path, const std::string& key,
                                            const std::string& options)>
      reloadFile;
  std::function<std::optional<std::string>(const std::string& name)> status;
  // The core is loaded with the whole group (reload from file, reload inline, status, trim).
  std::function<bool()> bound;

  static LaneRuleSetCalls of(ZuvavOroz& core);
};

// What the owner knows: a core session runs, and it holds a lane plan for the slot (the IP plan
// for "lane-ip", the rule-set plan otherwise).
struct LaneArtifactSlotOwner {
  std::function<bool()> hasRunningSession;
  std::function<bool(bool ipSlot)> holdsLanePlan;
};

class LaneArtifactSlot {
 public:
  LaneArtifactSlot(std::string name, LaneRuleSetCalls calls, LaneArtifactSlotOwner owner);

  const std::string& name() const { return name_; }
  std::optional<std::int64_t> reloadInline(const std::string& text) const;
  std::optional<std::int64_t> reloadFile(const std::string& path, const std::string& rawSha256,
                                         const std::string& optionsJson) const;
  std::optional<std::string> status() const;
  bool isSupported() const;

 private:
  std::string name_;
  LaneRuleSetCalls calls_;
  LaneArtifactSlotOwner owner_;
};

}  // namespace kq
