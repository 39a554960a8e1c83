#pragma once
// The lane sets of the running session, "lane-dl" (rules) and "lane-ip" (address ranges), and
// their reloads. A reload only queues its work and returns; one worker opens the file, checks its
// raw SHA-256, reads it and hands the entries to the installer, which puts them into the engine's
// routing. Until a reload is installed, and when it fails, the set in force stays. The status of
// each set is a JSON text: "state" ("pending", "building", "ready", "failed"), "source" ("file",
// "inline"), "current_sha", "target_sha", "last_error" ("sha", "format", "budget", "engine"),
// "last_error_reason" ("open_failed"), "last_error_detail", "build_ms", "engine_bytes" and "warnings".
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "native/zuvavoroz/lane_sets.h"

namespace zuv {

inline constexpr const char* kLaneRuleSetName = "lane-dl";
inline constexpr const char* kLaneIpSetName = "lane-ip";

// What a loaded set is made of, or why it could not be loaded.
struct LaneSetLoad {
  std::optional<LaneSetEntries> entries;
  std::string error;   // "sha", "format", "budget"
  std::string reason;  // "open_failed"
  std::string detail;  // what went wrong, in words
};

// Reads the set `name` from `path`: at most the format's cap, its SHA-256 equal to `rawSha256`,
// its entries within `engineBytes` when given.
LaneSetLoad loadLaneSetFile(const std::string& name, const std::string& path, const std::string& rawSha256,
                            std::optional<std::int64_t> engineBytes);

class LaneRuleSets {
 public:
  // Puts the entries of set `name` into the routing of session `session`; the error text, empty
  // on success. Called on the worker.
  using Installer = std::function<std::string(std::uint64_t session, const std::string& name, const LaneSetEntries&)>;

  explicit LaneRuleSets(Installer installer);
  ~LaneRuleSets();
  LaneRuleSets(const LaneRuleSets&) = delete;
  LaneRuleSets& operator=(const LaneRuleSets&) = delete;

  // The core's one, installing into Engine's running session.
  static LaneRuleSets& instance();

  // A new session from the configuration's "rule_sets" list: each set loaded at once (one that
  // fails starts from its "fallback" rules, or empty, with the failure in its status). Throws
  // LaneSetFormatError for a list that names no known set or is malformed.
  std::map<std::string, LaneSetEntries> startSession(std::uint64_t session, const nlohmann::ordered_json& ruleSets);
  void endSession();

  // 0 queued, -2 no session runs, -1 refused (the error says why).
  std::int32_t reloadFile(const std::string& name, const std::string& path, const std::string& rawSha256,
                          const std::string& optionsJson, std::string& error);
  std::int32_t reloadInline(const std::string& name, const std::string& text, std::string& error);
  // None for a name that is no lane set.
  std::optional<std::string> status(const std::string& name) const;

 private:
  struct Status {
    std::string state = "ready";
    std::string source = "inline";
    std::string currentSha, targetSha, lastError, lastErrorReason, lastErrorDetail;
    std::vector<std::string> warnings;
    std::int64_t buildMs = 0;
    std::size_t engineBytes = 0;
  };
  struct Job {
    std::uint64_t session = 0;
    std::uint64_t generation = 0;
    std::string name;
    bool file = false;
    std::string path, rawSha256, text;
    std::optional<std::int64_t> engineBytes;
  };

  std::int32_t queue(Job job, std::string& error);
  void run();
  void finish(const Job& job, const LaneSetLoad& load, const std::string& installError, std::int64_t buildMs);

  Installer installer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::map<std::string, Status> statuses_;
  std::map<std::string, std::uint64_t> latest_;  // name -> generation of its last reload
  std::uint64_t session_ = 0;                   // 0 while none runs
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zuv
