/*
 * Keeps this run's records in memory, writes them to disk as sealed lines where a folder and key
 * are available, and merges earlier records back in. persist() queues a task that finds the file
 * and key, seals the text and hands the append to a worker. load() waits behind those writes,
 * reads both files on a worker and keeps what memory does not already hold. recentErrors() and
 * recentConnects() put that in front of this run's records, so before load() has finished they
 * return this run's records alone.
 */
#include "client/telemetry/diag_ring_log.h"

#include <fstream>
#include <set>
#include <sstream>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

fs::path previousFile(const fs::path& file) { return fs::path(file.string() + ".1"); }

// Blocking: the rotation and the append of one sealed line.
void appendLine(const fs::path& file, const std::string& line) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The size is tested before the append, so a file of exactly 524,288 bytes still takes one more
  // line and is moved aside on the next write.
  if (fs::exists(file, ec) && fs::file_size(file, ec) > DiagRingLog::kRotateBytes) {
    // One earlier file is kept. Errors land in ec and are passed over: if the rename fails, the
    // line is still appended to the existing file.
    fs::remove(previousFile(file), ec);
    fs::rename(file, previousFile(file), ec);
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
}

struct ReadBack {
  std::vector<json> errors;
  std::vector<json> connects;
};

// Blocking: every record of the previous file, then of the current one.
ReadBack readRecords(const fs::path& file, const DiagRingLog::Key& key) {
  ReadBack out;
  // This order keeps both lists oldest first, which olderOnly() relies on when it trims from the
  // front. A file that does not exist yields no lines.
  for (const auto& path : {previousFile(file), file}) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto record = readRingLine(line, key);
      if (!record) continue;
      auto& trail = (*record)["k"] == "error" ? out.errors : out.connects;
      trail.push_back(std::move(*record));
    }
  }
  return out;
}

// The read-back records not already held, oldest first, bounded together with those held.
std::vector<json> olderOnly(const std::vector<json>& read, const std::set<std::string>& held, std::size_t room) {
  std::vector<json> out;
  for (const auto& record : read)
    if (!held.contains(record.dump())) out.push_back(record);
  if (out.size() > room) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(room));
  return out;
}

void invokeSink(const DiagTrail::Hook& hook, const json& record) {
  if (!hook) return;
  try {
    hook(json(record));
  } catch (...) {
    // A failing hook never affects the trail.
  }
}

}  // namespace

std::optional<json> readRingLine(std::string_view line, std::span<const std::uint8_t> key) {
  const std::string text = trimmed(line);
  if (text.empty()) return std::nullopt;
  const auto plain = openSealedLogLine(text, key);
  if (!plain) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which fails the
  // is_object() test.
  json record = json::parse(*plain, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto kind = record.find("k");
  if (kind == record.end() || (*kind != "error" && *kind != "connect")) return std::nullopt;
  return record;
}

std::optional<fs::path> diagDirectory() {
  // Holds successes only, so a failed lookup is tried again on the next call.
  static std::optional<fs::path> found;
  if (found) return found;
  try {
    const fs::path support = appSupportDir();
    if (support.empty()) return std::nullopt;
    found = support / "diag";
  } catch (...) {
    return std::nullopt;
  }
  return found;
}

DiagRingLog::DiagRingLog(BuildInfoSource buildInfo, Storage storage)
    : buildInfo_(std::move(buildInfo)), storage_(std::move(storage)) {}

std::map<std::string, std::string> DiagRingLog::buildInfo() const {
  // A build identity that cannot be read leaves the fields out; the record itself still counts.
  try {
    return buildInfo_ ? buildInfo_() : std::map<std::string, std::string>{};
  } catch (...) {
    return {};
  }
}

std::optional<fs::path> DiagRingLog::file() {
  if (!fileLookedUp_) {
    // Set before the lookup so that a missing folder or an exception is remembered too; the
    // records then stay in memory for this object's lifetime.
    fileLookedUp_ = true;
    try {
      if (storage_.directory) {
        if (const auto dir = storage_.directory()) file_ = *dir / kFileName;
      }
    } catch (...) {
      file_.reset();
    }
  }
  return file_;
}

// Returned as copies: QCoro's co_return moves from an lvalue, which would empty the cache.
QCoro::Task<std::optional<DiagRingLog::Key>> DiagRingLog::key() {
  if (key_) co_return std::optional<Key>(key_);
  if (!storage_.journalKey) co_return std::nullopt;
  try {
    key_ = co_await storage_.journalKey();
  } catch (...) {
    key_.reset();
  }
  // A key of the wrong length is treated as none, and the next call asks journalKey again.
  if (key_ && key_->size() != kSealKeyBytes) key_.reset();
  co_return std::optional<Key>(key_);
}

void DiagRingLog::persist(const json& record) {
  // The text is made at once, not when the task runs. Invalid UTF-8 is replaced instead of making
  // dump() throw into the caller.
  std::function<QCoro::Task<void>()> write = [this, text = record.dump(-1, ' ', false, json::error_handler_t::replace)]()
      -> QCoro::Task<void> {
    try {
      const auto path = file();
      if (!path) co_return;
      const auto sealingKey = co_await key();
      if (!sealingKey) co_return;
      std::string line = sealLogLine(text, *sealingKey);
      auto work = [path = *path, line = std::move(line)] { appendLine(path, line); };
      co_await runOnWorker(std::move(work), "kq-diag-ring");
    } catch (...) {
      // The trail in memory is what counts; a lost line is only a shorter history.
    }
  };
  // The queue runs the writes one at a time, which keeps the lines in order and stops two
  // rotations from overlapping.
  spawnDetached(writes_.enqueue(std::move(write)), "diag ring write");
}

void recordConnectTrail(DiagRingLog& ring, const ConnectTrailEntry& entry) {
  json record = connectOutcomeRecord(entry, ring.now());
  // Merged before the append so that memory, file and hook carry the same fields; a build field
  // replaces a record field of the same name.
  for (const auto& [key, value] : ring.buildInfo()) record[key] = value;
  ring.appendConnect(std::move(record));
}

void DiagRingLog::appendConnect(json record) {
  connects_.push_back(record);
  while (connects_.size() > kConnectBound) connects_.pop_front();
  persist(record);
  invokeSink(connectHook_, record);
}

QCoro::Task<void> DiagRingLog::flushed() {
  // An empty task joins the same queue, so its end means that the writes queued before it have
  // ended.
  std::function<QCoro::Task<void>()> nothing = []() -> QCoro::Task<void> { co_return; };
  co_await writes_.enqueue(std::move(nothing));
}

QCoro::Task<void> DiagRingLog::load() {
  if (loaded_) co_return;
  // Set before the first suspension so that overlapping calls read the files once. A second caller
  // returns at once without waiting for the read, and a failed read is not retried.
  loaded_ = true;
  try {
    co_await flushed();
    const auto path = file();
    const auto sealingKey = co_await key();
    if (!path || !sealingKey) co_return;
    auto work = [path = *path, key = *sealingKey] { return readRecords(path, key); };
    const ReadBack read = co_await runOnWorker(std::move(work), "kq-diag-ring");
    std::set<std::string> held;
    // Collected after the last suspension, so a record added during the read counts as held and is
    // not taken from the file as well.
    const auto errors = errorRecords();
    for (const auto& record : errors) held.insert(record.dump());
    for (const auto& record : connects_) held.insert(record.dump());
    olderErrors_ = olderOnly(read.errors, held, kErrorTrailBound - std::min(errors.size(), kErrorTrailBound));
    olderConnects_ = olderOnly(read.connects, held, kConnectBound - std::min(connects_.size(), kConnectBound));
  } catch (...) {
    // Without the history, the trails of this run still go into packs.
  }
}

std::vector<json> DiagRingLog::recentErrors() const {
  std::vector<json> out;
  const auto current = errorRecords();
  // Records of this run push the oldest read-back ones out.
  const std::size_t room = kErrorTrailBound - std::min(current.size(), kErrorTrailBound);
  const std::size_t skip = olderErrors_.size() > room ? olderErrors_.size() - room : 0;
  out.insert(out.end(), olderErrors_.begin() + static_cast<std::ptrdiff_t>(skip), olderErrors_.end());
  out.insert(out.end(), current.begin(), current.end());
  return out;
}

std::vector<json> DiagRingLog::recentConnects() const {
  std::vector<json> out;
  const std::size_t room = kConnectBound - std::min(connects_.size(), kConnectBound);
  // The room is worked out again because this run's list may have grown since load(). With 20
  // records read back and 35 of this run, the room is 15 and the oldest 5 are skipped.
  const std::size_t skip = olderConnects_.size() > room ? olderConnects_.size() - room : 0;
  out.insert(out.end(), olderConnects_.begin() + static_cast<std::ptrdiff_t>(skip), olderConnects_.end());
  out.insert(out.end(), connects_.begin(), connects_.end());
  return out;
}

}  // namespace kq
