/*
 * Keeps events in a file of sealed lines and finds the live ones by replaying put and ack records
 * in order. Loading, putting and acking all begin with `takeLive`, which recovers companion files
 * and then either takes over the remembered state or replays the file, and end with `keepLive`,
 * which hands the state back. In between, `append` and `compact` change the disk and keep
 * `contents_` equal to the bytes expected there. If one of them throws, nothing has been handed
 * back, so the next call reads the file again.
 */
#include "client/telemetry/operational_outbox_file.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/file_identity.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/values/json_document.h"
#include "client/foundation/values/value_readers.h"
#include "client/telemetry/outbox_journal_key.h"
#include "client/telemetry/outbox_side_files.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Part of each derived id. With another text, an event stored without an id would get a new one on
// replay, and an ack already written under the old id would no longer remove it.
constexpr std::string_view kLegacyIdContext = "tessoran/client-event/outbox-legacy/v1";

// The `contains` test has to come first: `[]` on a const object requires the key to exist.
bool isText(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

// A missing or non-text value gives "", which both the id check and the type check refuse.
std::string outboxTextOf(const json& j, const char* key) { return isText(j, key) ? j[key].get<std::string>() : ""; }

// Applies to replay as well as to new events: a type taken off this list makes its stored events
// be skipped on load and dropped by the next compaction.
bool allowedType(const std::string& type) {
  static const std::set<std::string> types{"operational_error",         "connection_session_start",
                                           "connection_session_connected", "connection_session_failed",
                                           "connection_session_ended",  "lane_rules"};
  return types.count(type) > 0;
}

// The zero bytes keep the parts apart, so "ab" with "c" and "a" with "bc" hash differently. The
// result has 7 + 48 = 55 characters, within the 96 an id may have. The same trace and type give
// the same id each time.
std::string legacyId(const std::string& traceId, const std::string& type) {
  std::string material(kLegacyIdContext);
  material += '\0';
  material += traceId;
  material += '\0';
  material += type;
  return "legacy-" + sha256Hex(material).substr(0, 48);
}

// The validated event when the line holds a record that keeps one, else none; `acks` gets what
// an ack record removes.
struct Record {
  enum Kind { none, put, ack } kind = none;
  std::string eventId;                    // v2 put/ack, v1 put
  std::string traceId;                    // v1 ack
  std::optional<std::string> eventType;   // v1 ack filter
  json event;
};

// `kind` is set last, so each early return yields `none` and the line is skipped. A put whose
// event fails validation throws instead, and `readLive` skips that line too.
Record readRecord(json r) {
  Record out;
  if (!r.is_object() || !r.contains("v") || !r["v"].is_number_integer() || !isText(r, "op")) return out;
  const auto v = r["v"].get<std::int64_t>();
  const auto op = r["op"].get<std::string>();
  if (op != "put" && op != "ack") return out;
  const bool isPut = op == "put";
  if (isPut && !(r.contains("event") && r["event"].is_object())) return out;
  if (v == 2) {
    const auto id = outboxTextOf(r, "event_id");
    if (!isValidOutboxId(id)) return out;
    if (isPut) {
      auto event = OperationalOutboxFile::validatedCopy(std::move(r["event"]), true);
      // The index is keyed by the record's id while the event carries its own; if they differed,
      // an ack for one would miss the other.
      if (event["event_id"] != id) return out;
      out.event = std::move(event);
    }
    out.kind = isPut ? Record::put : Record::ack;
    out.eventId = id;
  } else if (v == 1) {
    const auto traceId = outboxTextOf(r, "trace_id");
    if (!isValidOutboxId(traceId)) return out;
    // Optional: an ack without a type removes the live events of the trace whatever their type.
    if (isText(r, "event_type")) out.eventType = r["event_type"].get<std::string>();
    if (isPut) {
      auto event = OperationalOutboxFile::validatedCopy(std::move(r["event"]), true);
      if (event["trace_id"] != traceId || (out.eventType && event["event_type"] != *out.eventType)) return out;
      // An old event without an id has been given its derived one by `validatedCopy`, so later v2
      // acks can name it.
      out.eventId = event["event_id"].get<std::string>();
      out.event = std::move(event);
    }
    out.kind = isPut ? Record::put : Record::ack;
    // A non-empty trace id is also how `readLive` tells a v1 ack from a v2 one.
    out.traceId = traceId;
  }
  return out;
}

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileSystemException("cannot open", file.string());
  std::string bytes;
  // The last, short read fails yet still delivers bytes, hence the `gcount` test. 70000 bytes
  // arrive as 65536 and then 4464; the next read delivers 0 and ends the loop.
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  // Reaching the end is normal, but a device error must not pass for a shorter file.
  if (in.bad()) throw FileSystemException("cannot read", file.string());
  return bytes;
}

// True when the file holds exactly `bytes`; read in chunks, stopping at the first difference.
bool fileHolds(const fs::path& file, std::string_view bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileSystemException("cannot open", file.string());
  char chunk[65536];
  std::size_t at = 0;
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    // `at` cannot exceed `bytes.size()`, because a chunk longer than the rest returns here, so the
    // subtraction does not wrap.
    if (bytes.size() - at < n || bytes.compare(at, n, std::string_view(chunk, n)) != 0) return false;
    at += n;
  }
  if (in.bad()) throw FileSystemException("cannot read", file.string());
  // False for a file that is only a beginning of `bytes`.
  return at == bytes.size();
}

}  // namespace

// A single slot that is emptied by taking. While one object works on the state, another object of
// the same journal finds nothing and reads the file; the lock covers only the hand-over, not the
// work between.
class OperationalOutboxFile::LoadedJournal {
 public:
  struct Kept {
    EventBuffer live;
    std::string bytes;
    bool settled = false;  // no later change can keep the identity
  };
  // What was kept under `key` for a file that still has `identity`; either way nothing stays kept
  // until `keep` is called again.
  std::optional<Kept> take(const std::vector<std::uint8_t>& key, const std::optional<FileIdentity>& identity) {
    std::lock_guard lock(mutex_);
    auto kept = std::exchange(kept_, std::nullopt);
    if (!kept || !identity || *identity != identity_ || key != key_) return std::nullopt;
    return kept;
  }
  void keep(const std::vector<std::uint8_t>& key, const FileIdentity& identity, Kept kept) {
    std::lock_guard lock(mutex_);
    key_ = key;
    identity_ = identity;
    kept_ = std::move(kept);
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> key_;
  FileIdentity identity_;
  std::optional<Kept> kept_;
};

// The class is complete only in this source file, so callers create and hold it through this
// pointer.
std::shared_ptr<OperationalOutboxFile::LoadedJournal> OperationalOutboxFile::newLoadedJournal() {
  return std::make_shared<LoadedJournal>();
}

bool isValidOutboxId(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  // Plain ranges do not depend on the locale and refuse the bytes of non-ASCII characters, also
  // where `char` is signed.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// Touches no file. `loaded` must not be null, as `takeLive` uses it on each call.
OperationalOutboxFile::OperationalOutboxFile(fs::path file, std::vector<std::uint8_t> key,
                                             std::function<std::int64_t()> nowMs,
                                             std::shared_ptr<LoadedJournal> loaded)
    : file_(std::move(file)), key_(std::move(key)), nowMs_(std::move(nowMs)), loaded_(std::move(loaded)) {}

json OperationalOutboxFile::validateEvent(const json& event) { return validatedCopy(event, false); }

json OperationalOutboxFile::validatedCopy(json event, bool readBack) {
  if (!event.is_object() || !isText(event, "trace_id") || !isValidOutboxId(event["trace_id"].get<std::string>()))
    throw ArgumentError("event.trace_id: invalid outbox id");
  const auto type = outboxTextOf(event, "event_type");
  if (!allowedType(type)) throw ArgumentError("event.event_type: not an operational event type: " + type);
  // What the journal will read back: a value the text form cannot hold (a NaN) as that form has it.
  json copy = readBack ? std::move(event) : json::parse(event.dump());
  // Absent, null and "" all mean no id and get the derived one; a number or a malformed text is
  // refused below.
  if (!copy.contains("event_id") || copy["event_id"].is_null() || copy["event_id"] == "") {
    copy["event_id"] = legacyId(copy["trace_id"].get<std::string>(), type);
  } else if (!copy["event_id"].is_string() || !isValidOutboxId(copy["event_id"].get<std::string>())) {
    throw ArgumentError("event.event_id: invalid outbox id");
  }
  // Read back, its texts are well-formed UTF-8 (the reader takes no other), so its length is counted
  // without writing it; every load of the journal does this for each live event.
  const std::size_t size = readBack ? encodedJsonSize(copy) : copy.dump().size();
  // Measured after the id was filled in, so a derived id counts too: 16384 bytes pass, 16385 do
  // not. The record around the event comes on top.
  if (size > kOutboxEventBytes) throw ArgumentError("operational error event exceeds 16 KiB");
  return copy;
}

fs::path OperationalOutboxFile::companion(std::string_view suffix) const { return outboxCompanion(file_, suffix); }

// Called right after the disk change it names, so a hook that ends the process leaves just that
// state behind.
void OperationalOutboxFile::step(Step s) const {
  if (hook_) hook_(s);
}

void OperationalOutboxFile::prepareFile() { recoverOutboxSideFiles(file_); }

EventBuffer OperationalOutboxFile::loadAll() {
  auto live = takeLive();
  // Passes a copy, because the caller receives the events as well.
  keepLive(live);
  return live;
}

EventBuffer OperationalOutboxFile::takeLive() {
  prepareFile();
  startedAt_ = std::chrono::system_clock::now();
  // Read after the recovery, which may change which file stands under this name.
  const auto identity = fileIdentityOf(file_);
  if (auto kept = loaded_->take(key_, identity)) {
    // Comparing the bytes costs one read, far less than unsealing and validating every record.
    if (kept->settled || fileHolds(file_, kept->bytes)) {
      // The bytes come back with the events, so that appends can extend them and `keepLive` can
      // check the file's size against them.
      contents_ = std::move(kept->bytes);
      endsInNewline_ = true;  // as this process left it
      return std::move(kept->live);
    }
  }
  return readLive();
}

void OperationalOutboxFile::keepLive(EventBuffer live) {
  if (!endsInNewline_) return;  // a torn line is mended by the next append after a fresh read
  const auto identity = fileIdentityOf(file_);
  // Another size means that someone else wrote too. With 500 bytes in `contents_` and 620 on disk
  // nothing is kept, and the next call replays the file. The same holds when there is no file.
  if (!identity || static_cast<std::uintmax_t>(identity->size) != contents_.size()) return;
  // After our own write in this call the identity is never settled: its change time follows `startedAt_`.
  const bool settled = isFileIdentitySettled(*identity, startedAt_);
  loaded_->keep(key_, *identity, {std::move(live), std::exchange(contents_, {}), settled});
}

EventBuffer OperationalOutboxFile::readLive() {
  EventBuffer live;
  contents_.clear();
  endsInNewline_ = true;
  std::error_code ec;
  const auto size = fs::file_size(file_, ec);
  if (ec) {
    // Only a missing file is an empty journal. Any other failure must surface, as an empty result
    // would let a later compaction rewrite the journal without its events.
    if (!outboxFileExists(file_)) return live;
    throw FileSystemException("cannot read size", file_.string());
  }
  if (size > kOutboxOverflowBytes) {
    // `contents_` stays empty and the name becomes free, so the next append starts a new journal.
    renameOutboxFile(file_, companion(".overflow." + std::to_string(nowMs_())));
    step(Step::overflowMoved);
    return live;
  }
  contents_ = readWhole(file_);
  const std::string& bytes = contents_;
  // An empty file counts as ended, so its first record gets no leading newline.
  endsInNewline_ = bytes.empty() || bytes.back() == '\n';
  for (std::size_t at = 0; at < bytes.size();) {
    // Without a final newline `find` gives npos and the minimum gives the end of the bytes; `at`
    // then passes the size and the loop stops. Records count in file order: put, ack, put of one
    // id leaves it live.
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string_view line(bytes.data() + at, end - at);
    at = end + 1;
    auto text = unsealLogLine(line, key_);
    // A line that cannot be unsealed costs only itself; the records after it still count.
    if (!text) continue;
    Record record;
    try {
      record = readRecord(decodeJsonDocument(*text));
    } catch (const std::exception&) {
      continue;  // not JSON, or an event that no longer validates
    }
    if (record.kind == Record::put) {
      live.put(record.eventId, std::move(record.event));
    } else if (record.kind == Record::ack && !record.traceId.empty()) {
      // Ids are collected first, as removing during the loop would change the entries being
      // walked.
      std::vector<std::string> gone;
      for (const auto& [id, event] : live.entries())
        if (event["trace_id"] == record.traceId && (!record.eventType || event["event_type"] == *record.eventType))
          gone.push_back(id);
      for (const auto& id : gone) live.remove(id);
    } else if (record.kind == Record::ack) {
      live.remove(record.eventId);
    }
  }
  return live;
}

void OperationalOutboxFile::append(const json& record) {
  prepareFile();
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) throw FileSystemException("cannot create folder", file_.parent_path().string());
  // A line a crash cut short is ended first, or the new record would join it and be lost with it.
  std::string line = endsInNewline_ ? std::string() : std::string("\n");
  line += sealLogLine(record.dump(), key_);
  line += '\n';
  std::ofstream out(file_, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  // Checked after the flush, which brings out write errors still pending in the buffer.
  // `contents_` grows only once this has passed.
  if (!out) throw FileSystemException("cannot append", file_.string());
  contents_ += line;
  endsInNewline_ = true;
}

// Returns 0 both for a duplicate and when nothing had to go, so the count does not tell whether
// the event was written.
std::size_t OperationalOutboxFile::put(const json& event) {
  auto live = takeLive();
  const auto id = event["event_id"].get<std::string>();
  // A live id keeps its stored event; the new one is not compared or written.
  if (live.contains(id)) {
    keepLive(std::move(live));
    return 0;
  }
  std::size_t evicted = 0;
  // Each round names one victim, journals its ack and removes it, until there is room. The acks
  // precede the put, so a crash between them can leave the victims gone and the new event not yet
  // stored.
  while (auto victim = pruneEventBuffer(live, eventLevelOf(event))) {
    append({{"v", 2}, {"op", "ack"}, {"event_id", *victim}});
    live.remove(*victim);
    ++evicted;
  }
  append({{"v", 2}, {"op", "put"}, {"event_id", id}, {"event", event}});
  step(Step::putAppended);
  live.put(id, event);
  // Must follow `live.put`: a rewrite holds only what is in `live`, so the event just appended
  // would be lost with the old file.
  compact(live);
  keepLive(std::move(live));
  return evicted;
}

void OperationalOutboxFile::ack(const std::string& eventId) {
  auto live = takeLive();
  // An unknown or already acknowledged id writes nothing, so repeating an ack does not grow the
  // journal.
  if (live.contains(eventId)) {
    append({{"v", 2}, {"op", "ack"}, {"event_id", eventId}});
    step(Step::ackAppended);
    // Comes before `compact`, which would otherwise write the acknowledged event back as live.
    live.remove(eventId);
    compact(live);
  }
  keepLive(std::move(live));
}

void OperationalOutboxFile::compact(const EventBuffer& live) {
  std::error_code ec;
  const auto size = fs::file_size(file_, ec);
  // Exactly 1048576 bytes already compacts. If the size cannot be read the rewrite is skipped,
  // since the journal is complete without it.
  if (ec || size < kOutboxCompactBytes) return;
  const auto tmp = companion(".tmp");
  const auto bak = companion(".bak");
  fs::create_directories(tmp.parent_path(), ec);
  removeOutboxFileIfExists(tmp);
  std::string rewritten;
  // One put for each live event, in the same order; acks, acknowledged events and unreadable lines
  // are left behind.
  for (const auto& [id, event] : live.entries()) {
    rewritten += sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", id}, {"event", event}}.dump(), key_);
    rewritten += '\n';
  }
  {
    // The block closes the stream before the rename below, which Windows can refuse for an open
    // file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << rewritten;
    out.flush();
    if (!out) throw FileSystemException("cannot write", tmp.string());
  }
  step(Step::tmpWritten);
  removeOutboxFileIfExists(bak);
  // From here until the next rename no file has the journal's name, but the old journal is whole
  // in ".bak" and the new one in ".tmp".
  renameOutboxFile(file_, bak);
  step(Step::fileMovedToBak);
  try {
    renameOutboxFile(tmp, file_);
  } catch (...) {
    // Puts the old journal back, unless a file already stands under its name, and still reports
    // the failure.
    if (!outboxFileExists(file_)) renameOutboxFile(bak, file_);
    throw;
  }
  // Has to match the new file: with the old bytes the size check in `keepLive` would fail and the
  // next call would replay everything.
  contents_ = std::move(rewritten);
  step(Step::tmpMovedToFile);
  // Goes last, so the old journal remains until the new one is in place.
  removeOutboxFileIfExists(bak);
}

}  // namespace kq
