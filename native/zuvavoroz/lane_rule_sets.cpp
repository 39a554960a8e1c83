/*
 * Loads the two lane sets, keeps their status and replaces them while a session runs.
 * startSession() loads on the caller's thread and returns the entries; a reload is checked,
 * stamped with the session and a generation, and put on a queue. The single worker takes jobs in
 * order, loads and installs them without the lock, and records the outcome through finish().
 * Everything shared sits under mutex_, and a job whose session or generation is out of date is
 * dropped. Reloads are accepted only between startSession() and endSession().
 */
#include "native/zuvavoroz/lane_rule_sets.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "native/zuvavoroz/engine.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

bool isLaneSetName(const std::string& name) { return name == kLaneRuleSetName || name == kLaneIpSetName; }

// Upper-case hex is refused because the digest is later compared as text with the lower-case
// output of sha256Hex().
bool isDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // High half first, so the byte 0xa3 becomes "a3".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// At most `limit` + 1 bytes of a regular file: one byte more tells a file over the limit.
bool readBounded(const std::string& path, std::size_t limit, std::string& into, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // The check is made on the open descriptor, so it concerns the very file that is read. A folder
  // can be opened read-only and is turned away here.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) error = "not a regular file";
  char buffer[65536];
  while (ok && into.size() <= limit) {
    // Never asks for more than is left up to limit + 1: with a limit of 100 and 40 bytes held it
    // asks for at most 61, and the loop ends at 101.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - into.size()));
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot read: ") + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

LaneSetEntries entriesOf(const std::string& name, const std::string& bytes) {
  return name == kLaneIpSetName ? laneSetEntries(readLip1(bytes)) : laneSetEntries(readLrb1(bytes));
}

// An inline set: "[]" empties the IP set; the rule set takes its rules.
LaneSetEntries inlineEntries(const std::string& name, const json& rules) {
  if (name == kLaneIpSetName) {
    if (!rules.is_array() || !rules.empty()) throw LaneSetFormatError("lane-ip: only the empty list is given inline");
    // The typed empty vector selects the address-range overload, so the result is still marked as
    // an IP set although it holds nothing.
    return laneSetEntries(std::vector<LaneIpRange>{});
  }
  return laneSetEntries(laneRulesFromJson(rules));
}

// A missing or non-integer value, such as the string "4096", means no budget rather than an error.
std::optional<std::int64_t> engineBytesOf(const json& options) {
  auto it = options.find("engine_bytes");
  if (it == options.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// The checks run in a fixed order: size, digest, format, budget. The first that fails fills error
// and leaves entries empty, which is how callers tell a failure.
LaneSetLoad loadLaneSetFile(const std::string& name, const std::string& path, const std::string& rawSha256,
                            std::optional<std::int64_t> engineBytes) {
  LaneSetLoad load;
  const std::size_t cap = name == kLaneIpSetName ? kLaneIpSetMaxBytes : kLaneRuleSetMaxBytes;
  std::string bytes;
  // Every failure of readBounded() gets the reason "open_failed", also a read error or a path that
  // is no regular file; detail tells them apart.
  if (!readBounded(path, cap, bytes, load.detail)) {
    load.error = "format";
    load.reason = "open_failed";
    return load;
  }
  if (bytes.size() > cap) {
    load.error = "format";
    load.detail = "larger than the format allows";
    return load;
  }
  // The digest covers the raw bytes and is checked before parsing, so the parsers see only content
  // that matches it.
  if (sha256Hex(bytes) != rawSha256) {
    load.error = "sha";
    load.detail = "its SHA-256 is not the one given";
    return load;
  }
  try {
    LaneSetEntries entries = entriesOf(name, bytes);
    // A negative budget is raised to 0 before the cast. Without that, -5 would become
    // 18446744073709551611 and let any set through.
    if (engineBytes && entries.engineBytes > static_cast<std::uint64_t>(std::max<std::int64_t>(*engineBytes, 0))) {
      load.error = "budget";
      load.detail = "needs " + std::to_string(entries.engineBytes) + " engine bytes";
      return load;
    }
    load.entries = std::move(entries);
  } catch (const LaneSetFormatError& e) {
    load.error = "format";
    load.detail = e.what();
  }
  return load;
}

LaneRuleSets::LaneRuleSets(Installer installer) : installer_(std::move(installer)) {
  // Started in the body, when all other members exist, because run() uses the mutex, the queue and
  // the condition variable at once.
  worker_ = std::thread([this] { run(); });
}

LaneRuleSets::~LaneRuleSets() {
  {
    // Set under the mutex so that the worker cannot miss it between testing its wait condition and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a job already being built or installed; jobs still in the queue are abandoned.
  worker_.join();
}

LaneRuleSets& LaneRuleSets::instance() {
  static LaneRuleSets sets([](std::uint64_t session, const std::string& name, const LaneSetEntries& entries) {
    return Engine::instance().installLaneSet(session, name, entries);
  });
  return sets;
}

// Works on local maps and takes over the new session only at the end, so a throw leaves the
// previous session, its statuses and its queue as they were. Both sets are in the result even when
// the list names neither.
std::map<std::string, LaneSetEntries> LaneRuleSets::startSession(std::uint64_t session, const json& ruleSets) {
  std::map<std::string, LaneSetEntries> entries{{kLaneRuleSetName, LaneSetEntries{}},
                                                {kLaneIpSetName, laneSetEntries(std::vector<LaneIpRange>{})}};
  std::map<std::string, Status> statuses{{kLaneRuleSetName, Status{}}, {kLaneIpSetName, Status{}}};
  if (!ruleSets.is_null() && !ruleSets.is_array()) throw LaneSetFormatError("rule_sets: not a list");
  for (const json& set : ruleSets.is_array() ? ruleSets : json::array()) {
    const std::string name = set.is_object() ? set.value("name", "") : "";
    // An element that is not an object has the empty name and is refused here too.
    if (!isLaneSetName(name)) throw LaneSetFormatError("rule_sets: \"" + name + "\" is no rule set of this core");
    const json source = set.value("source", json::object());
    Status& status = statuses[name];
    if (source.contains("file") && source["file"].is_object()) {
      const std::string path = source["file"].value("path", "");
      const std::string sha = source["file"].value("raw_sha256", "");
      // A malformed source throws and stops the session start, whereas a well-formed one whose
      // file cannot be loaded falls back below.
      if (path.empty() || !isDigest(sha)) throw LaneSetFormatError("rule_sets: " + name + ": a file needs its path and raw_sha256");
      LaneSetLoad load = loadLaneSetFile(name, path, sha, engineBytesOf(set));
      if (load.entries) {
        entries[name] = std::move(*load.entries);
        status.source = "file";
        status.currentSha = sha;
      } else {
        // Its fallback rules stand in until a reload succeeds.
        entries[name] = inlineEntries(name, set.value("fallback", json::array()));
        // source and currentSha keep their defaults, "inline" and empty, since the fallback rules
        // are what runs.
        status.state = "failed";
        status.targetSha = sha;
        status.lastError = load.error;
        status.lastErrorReason = load.reason;
        status.lastErrorDetail = load.detail;
      }
    } else if (source.contains("inline") && source["inline"].is_object()) {
      entries[name] = inlineEntries(name, source["inline"].value("rules", json::array()));
    } else {
      throw LaneSetFormatError("rule_sets: " + name + ": no file or inline source");
    }
    // Counts the entries really used, so after a failed file this is the size of the fallback.
    status.engineBytes = entries[name].engineBytes;
  }
  // Locked only now, so status() and the worker are not held up while files are read.
  std::lock_guard lock(mutex_);
  session_ = session;
  statuses_ = std::move(statuses);
  jobs_.clear();
  return entries;
}

void LaneRuleSets::endSession() {
  std::lock_guard lock(mutex_);
  // From here queue() answers -2, and a job still being built no longer matches the session when
  // it reaches finish().
  session_ = 0;
  jobs_.clear();
  statuses_.clear();
}

std::int32_t LaneRuleSets::reloadFile(const std::string& name, const std::string& path, const std::string& rawSha256,
                                      const std::string& optionsJson, std::string& error) {
  // Empty text means no options. Parsing without exceptions yields a discarded value for bad JSON,
  // which the object test below refuses.
  const json options = optionsJson.empty() ? json::object() : json::parse(optionsJson, nullptr, false);
  if (!options.is_object()) {
    error = "rule set reload: the options are not a JSON object";
    return -1;
  }
  if (path.empty() || !isDigest(rawSha256)) {
    error = "rule set reload: a file path and its raw SHA-256 (64 lower-case hex) are expected";
    return -1;
  }
  Job job;
  job.name = name;
  job.file = true;
  job.path = path;
  job.rawSha256 = rawSha256;
  job.engineBytes = engineBytesOf(options);
  return queue(std::move(job), error);
}

// The text is not parsed here: bad rules still return 0 and show up later as a "format" failure in
// the status.
std::int32_t LaneRuleSets::reloadInline(const std::string& name, const std::string& text, std::string& error) {
  Job job;
  job.name = name;
  job.text = text;
  return queue(std::move(job), error);
}

std::int32_t LaneRuleSets::queue(Job job, std::string& error) {
  if (!isLaneSetName(job.name)) {
    error = "rule set reload: \"" + job.name + "\" is no rule set of this core";
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    if (session_ == 0) {
      error = "rule set reload: no session runs";
      return -2;
    }
    job.session = session_;
    // One counter serves both sets, while latest_ is kept by name. If lane-dl gets 1, lane-ip 2
    // and lane-dl 3, job 1 is skipped but job 2 still runs.
    job.generation = ++generation_;
    latest_[job.name] = job.generation;
    Status& status = statuses_[job.name];
    status.state = "pending";
    // Empty for an inline reload. source, currentSha and engineBytes are left alone, as they
    // describe the set in force.
    status.targetSha = job.rawSha256;
    status.lastError.clear();
    status.lastErrorReason.clear();
    status.lastErrorDetail.clear();
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return 0;
}

std::optional<std::string> LaneRuleSets::status(const std::string& name) const {
  if (!isLaneSetName(name)) return std::nullopt;
  // With no session the map is empty and the default status, "ready" and "inline", is reported.
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(name);
  const Status status = it == statuses_.end() ? Status{} : it->second;
  json out = {{"state", status.state}, {"source", status.source}};
  if (!status.currentSha.empty()) out["current_sha"] = status.currentSha;
  if (!status.targetSha.empty()) out["target_sha"] = status.targetSha;
  if (!status.lastError.empty()) out["last_error"] = status.lastError;
  if (!status.lastErrorReason.empty()) out["last_error_reason"] = status.lastErrorReason;
  if (!status.lastErrorDetail.empty()) out["last_error_detail"] = status.lastErrorDetail;
  out["build_ms"] = status.buildMs;
  out["engine_bytes"] = status.engineBytes;
  out["warnings"] = status.warnings;
  return out.dump();
}

// The worker's loop. It holds mutex_ except while it waits, loads or installs.
void LaneRuleSets::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Tested before the queue, so stopping wins over waiting jobs.
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // A newer reload of the same set replaces this one before it starts.
    if (job.session != session_ || latest_[job.name] != job.generation) continue;
    statuses_[job.name].state = "building";
    // Loading and installing may take long; unlocked, status() and new reloads go on meanwhile.
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    LaneSetLoad load;
    if (job.file) {
      load = loadLaneSetFile(job.name, job.path, job.rawSha256, job.engineBytes);
    } else {
      try {
        const json rules = json::parse(job.text, nullptr, false);
        // Thrown so that text that is not JSON and rules that are not valid end in the same
        // handler.
        if (rules.is_discarded()) throw LaneSetFormatError("inline rules: not JSON");
        load.entries = inlineEntries(job.name, rules);
      } catch (const LaneSetFormatError& e) {
        load.error = "format";
        load.detail = e.what();
      }
    }
    std::string installError;
    // When loading failed the installer is not called, and installError stays empty.
    if (load.entries) installError = installer_(job.session, job.name, *load.entries);
    const auto buildMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    lock.lock();
    finish(job, load, installError, buildMs);
  }
}

// Called with mutex_ held. The session and generation are tested again because both may have
// changed while the lock was released; an outdated result then leaves the newer reload's status
// untouched.
void LaneRuleSets::finish(const Job& job, const LaneSetLoad& load, const std::string& installError, std::int64_t buildMs) {
  if (job.session != session_ || latest_[job.name] != job.generation) return;
  Status& status = statuses_[job.name];
  status.buildMs = buildMs;
  if (load.entries && installError.empty()) {
    status.state = "ready";
    status.source = job.file ? "file" : "inline";
    // An inline job has no digest, so current_sha disappears from the status after it.
    status.currentSha = job.rawSha256;
    status.targetSha.clear();
    status.engineBytes = load.entries->engineBytes;
    return;
  }
  status.state = "failed";
  // Entries that are present mean that loading went well and the installer refused them.
  status.lastError = load.entries ? "engine" : load.error;
  status.lastErrorReason = load.reason;
  status.lastErrorDetail = load.entries ? installError : load.detail;
}

}  // namespace zuv
