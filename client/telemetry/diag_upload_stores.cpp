/*
 * Turns queued diagnostic packs into JSON records and back, and keeps the records and the daily
 * counts on disk. A pack goes through diagQueueRecord into DiagQueueStore::write, which seals its
 * text under the journal key; readAll opens the files again, and queuedDiagPackFromRecord then
 * checks the fields. A file can therefore open and still be refused at that second step. The
 * queue's disk work and the quota's write run on workers, while DiagQuotaStore::read touches the
 * disk in the calling thread until it has a map to cache.
 */
#include "client/telemetry/diag_upload_stores.h"

#include "client/foundation/async/worker.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The cast drops what is finer than a millisecond, so a time read back can differ slightly from
// the one stored.
std::int64_t toMs(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
system_clock::time_point fromMs(std::int64_t ms) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::milliseconds(ms)));
}

// The reference points into the record, which has to outlive it. A key holding null counts as
// present; checking the type is left to the caller.
const json& need(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw FormatException(std::string("missing ") + key);
  return *it;
}
std::string needText(const json& record, const char* key) {
  const json& value = need(record, key);
  if (!value.is_string()) throw FormatException(std::string("not a text: ") + key);
  return value.get<std::string>();
}
// Times are kept in ms within what the clock can hold.
std::int64_t needTime(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) throw FormatException("stored time");
  // An unsigned value above INT64_MAX would turn negative in the conversion below and could pass
  // the range check: 18446744073709551615 would become -1.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw FormatException("stored time");
  const std::int64_t ms = it->get<std::int64_t>();
  constexpr std::int64_t kLimit = 253402300799999;  // the end of the year 9999
  if (ms < -kLimit || ms > kLimit) throw FormatException("stored time");
  return ms;
}
// A value of the wrong type reads like a missing one, so these fields cannot make a record
// unreadable.
std::optional<std::string> optionalText(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Clamping to 0..1000000000 comes before the cast, so the int cannot overflow: -5 gives 0 and
// 5000000000 gives 1000000000. Unsigned values take their own branch, since a huge one read as
// signed would turn negative and end up as 0.
int smallCount(const json& record, const char* key, int fallback) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000000000));
  return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 1000000000));
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A temporary that old belongs to no write in progress: a crash left it. Errors are swallowed.
void removeStaleTemporary(const fs::directory_entry& entry, fs::file_time_type now) {
  std::error_code error;
  const auto written = entry.last_write_time(error);
  // When the write time cannot be read the age means nothing, and the file stays.
  if (!error && now - written > DiagQueueStore::kStaleTemporary) fs::remove(entry.path(), error);
}

}  // namespace

// Neither visibility nor the crash id takes part, so occurrences that differ only there share a
// key. A missing stage or reason equals an empty one: code KQ-C201 at stage tls without a reason
// gives the trigger's wire name followed by "|KQ-C201|tls|".
std::string diagMergeKey(const DiagOccurrence& o) {
  return std::string(enumWire(o.trigger)) + "|" + o.code + "|" + o.stage.value_or("") + "|" + o.reason.value_or("");
}

std::string QueuedDiagPack::mergeKey() const { return diagMergeKey(occurrence); }

// The id becomes a file name in fileFor, so the fixed length and alphabet also keep separators and
// dots out of the path.
bool isDiagPackId(const std::string& packId) {
  return packId.size() == 32 &&
         std::all_of(packId.begin(), packId.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Absent optional fields are left out instead of being stored as null. The pack's sha256 is not
// written either, as the reader computes it again from the gz bytes.
json diagQueueRecord(const QueuedDiagPack& q) {
  const DiagOccurrence& o = q.occurrence;
  json occurrence{{"trigger", std::string(enumWire(o.trigger))}, {"visible", o.visible}, {"code", o.code}};
  if (o.stage) occurrence["stage"] = *o.stage;
  if (o.reason) occurrence["reason"] = *o.reason;
  if (o.crashId) occurrence["crash_id"] = *o.crashId;
  occurrence["merged"] = o.merged;
  occurrence["first_ms"] = toMs(o.first);
  json rids = json::array();
  for (const auto& mark : o.rids) rids.push_back({{"rid", mark.rid}, {"at_ms", toMs(mark.at)}});
  occurrence["rids"] = std::move(rids);
  // The compressed bytes are rarely valid UTF-8, which dump() requires of a JSON string, hence the
  // base64 form.
  const auto* gz = reinterpret_cast<const std::uint8_t*>(q.pack.gz.data());
  return json{{"pack_id", q.pack.packId},
              {"gz", base64Encode(std::span(gz, q.pack.gz.size()))},
              {"json_bytes", q.pack.jsonBytes},
              {"network", q.pack.network},
              {"versions", q.pack.versions},
              {"created_ms", toMs(q.created)},
              {"not_before_ms", toMs(q.notBefore)},
              {"bad_requests", q.badRequests},
              {"registered", q.registered},
              {"occurrence", std::move(occurrence)}};
}

// A missing or mistyped identity, payload or time refuses the whole record; flags, counts and the
// optional texts fall back to defaults. Fields that are not stored keep their initial values, so a
// pack read back is not in flight and has no resends.
QueuedDiagPack queuedDiagPackFromRecord(const json& record) {
  if (!record.is_object()) throw FormatException("not a map");
  const json& o = need(record, "occurrence");
  if (!o.is_object()) throw FormatException("occurrence");
  QueuedDiagPack q;
  const auto trigger = enumFromWire<DiagTrigger>(needText(o, "trigger"));
  if (!trigger) throw FormatException("trigger");
  q.occurrence.trigger = *trigger;
  q.occurrence.code = needText(o, "code");
  q.pack.packId = needText(record, "pack_id");
  if (!isDiagPackId(q.pack.packId)) throw FormatException("pack_id");
  const auto gz = base64Decode(needText(record, "gz"));
  if (!gz) throw FormatException("gz");
  q.pack.gz.assign(gz->begin(), gz->end());
  q.pack.network = needText(record, "network");
  const json& jsonBytes = need(record, "json_bytes");
  if (!jsonBytes.is_number_integer()) throw FormatException("json_bytes");
  // A negative size becomes 0 before the cast, which would otherwise make it an enormous unsigned
  // number.
  q.pack.jsonBytes = jsonBytes.is_number_unsigned() ? jsonBytes.get<std::size_t>()
                                                    : static_cast<std::size_t>(std::max<std::int64_t>(0, jsonBytes.get<std::int64_t>()));
  const json& versions = need(record, "versions");
  if (!versions.is_object()) throw FormatException("versions");
  for (const auto& [key, value] : versions.items())
    if (!value.is_string()) throw FormatException("versions");
  q.pack.versions = versions;
  q.occurrence.first = fromMs(needTime(o, "first_ms"));
  q.created = fromMs(needTime(record, "created_ms"));
  q.notBefore = fromMs(needTime(record, "not_before_ms"));
  if (const auto rids = o.find("rids"); rids != o.end() && rids->is_array()) {
    for (const auto& mark : *rids) {
      if (!mark.is_object()) throw FormatException("rids");
      // Marks beyond kMaxRids are dropped. They still have to be maps, but their fields are no
      // longer looked at.
      if (q.occurrence.rids.size() < DiagOccurrence::kMaxRids)
        q.occurrence.rids.push_back({needText(mark, "rid"), fromMs(needTime(mark, "at_ms"))});
    }
  }
  // Comparing with JSON true makes 1 or "true" count as false. Asking value() for a bool directly
  // would throw on a wrong type and lose the record.
  q.occurrence.visible = o.value("visible", json()) == true;
  q.registered = record.value("registered", json()) == true;
  q.occurrence.stage = optionalText(o, "stage");
  q.occurrence.reason = optionalText(o, "reason");
  q.occurrence.crashId = optionalText(o, "crash_id");
  // A pack stands at least for its own occurrence, so a stored 0 reads as 1.
  q.occurrence.merged = std::max(1, smallCount(o, "merged", 1));
  q.badRequests = smallCount(record, "bad_requests", 0);
  q.pack.sha256 = sha256Hex(q.pack.gz);
  return q;
}

// key_ is built from env_, because the parameter has already been moved from. This relies on env_
// being declared before key_ in the class.
DiagQueueStore::DiagQueueStore(Environment environment)
    : env_(std::move(environment)), key_(env_.journalKey) {}

std::optional<fs::path> DiagQueueStore::folder() const {
  if (!env_.directory) return std::nullopt;
  const auto directory = env_.directory();
  if (!directory) return std::nullopt;
  return *directory / kFolder;
}

std::optional<fs::path> DiagQueueStore::fileFor(const std::string& packId) const {
  if (!isDiagPackId(packId)) return std::nullopt;
  const auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir / (packId + kSuffix);
}

// A failure to load the key becomes an empty result, leaving callers one case to test: isReady
// says false, write throws and readAll returns nothing.
QCoro::Task<JournalKeyBytes> DiagQueueStore::key() {
  try {
    auto loaded = co_await key_.get();
    co_return loaded;
  } catch (...) {
    co_return JournalKeyBytes{};
  }
}

QCoro::Task<bool> DiagQueueStore::isReady() {
  if (!folder()) co_return false;
  const auto k = co_await key();
  co_return k && k->size() == kSealKeyBytes;
}

QCoro::Task<void> DiagQueueStore::write(std::string packId, json record) {
  const auto file = fileFor(packId);
  if (!file) throw StateError("no queue file for the pack");
  const auto k = co_await key();
  if (!k) throw StateError("no journal key");
  // The worker gets its own copies of the path, text and key, so it does not depend on the store
  // or the record while it runs.
  auto work = [file = *file, text = record.dump(), k] {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    writeFileAtomic(file, sealLogLine(text, *k));
  };
  co_await runOnWorker(std::move(work), "kq-diag-queue");
}

QCoro::Task<std::vector<json>> DiagQueueStore::readAll() {
  const auto dir = folder();
  if (!dir) co_return std::vector<json>{};
  const auto k = co_await key();
  if (!k) co_return std::vector<json>{};
  auto work = [dir = *dir, k] {
    std::vector<json> records;
    std::error_code error;
    // A queue that was never written to has no folder yet and simply reads as empty.
    if (!fs::is_directory(dir, error)) return records;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      if (endsWith(name, ".tmp")) {
        removeStaleTemporary(entry, now);
        continue;
      }
      std::error_code e;
      // e remembers whether the write time could be read; the removal below needs a valid age.
      const auto age = now - entry.last_write_time(e);
      if (!endsWith(name, kSuffix)) continue;
      std::optional<json> record;
      // A throw is caught per file, so one damaged record does not hide the others.
      try {
        if (const auto text = readFileBytes(entry.path()))
          if (const auto opened = unsealLogLine(trimView(*text), *k)) {
            json decoded = json::parse(*opened);
            if (decoded.is_object()) record = std::move(decoded);
          }
      } catch (...) {
        record.reset();
      }
      // Only files that fail to open as a map can be removed here, and only by age: one of 8 days
      // goes, one of 2 days stays and is tried again on the next read. A record that opens with
      // bad fields is returned and its file kept.
      if (record) {
        records.push_back(std::move(*record));
      } else if (!e && age > kUnreadableLifetime) {
        // Older than any pack the queue keeps: it will never open.
        fs::remove(entry.path(), e);
      }
    }
    return records;
  };
  try {
    auto records = co_await runOnWorker(std::move(work), "kq-diag-queue");
    co_return records;
  } catch (const std::exception& e) {
    // A failure of the whole pass looks like an empty queue to the caller; the log line is the
    // only difference.
    appLog("[DiagUpload] could not read the queue: " + errorText(e));
    co_return std::vector<json>{};
  }
}

// Unlike write, a malformed id or an absent folder ends this quietly.
QCoro::Task<void> DiagQueueStore::remove(std::string packId) {
  const auto file = fileFor(packId);
  if (!file) co_return;
  auto work = [file = *file] {
    std::error_code error;
    fs::remove(file, error);
  };
  try {
    co_await runOnWorker(std::move(work), "kq-diag-queue");
  } catch (...) {
  }
}

DiagQuotaStore::DiagQuotaStore(std::function<std::optional<fs::path>()> directory) : directory_(std::move(directory)) {}

std::optional<json> DiagQuotaStore::normalized(const json& stored) {
  if (!stored.is_object()) return std::nullopt;
  // contains() has to come first, because operator[] on a const map requires the key to exist.
  json out{{"day", stored.contains("day") && stored["day"].is_string() ? stored["day"].get<std::string>() : ""}};
  for (const char* key : {"packs", "bytes", "cellular_bytes"}) {
    const auto it = stored.find(key);
    // Unsigned numbers skip the sign test, since one above INT64_MAX would look negative as a
    // signed value.
    const bool ok = it != stored.end() && it->is_number_integer() &&
                    (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
    out[key] = ok ? it->get<std::uint64_t>() : std::uint64_t{0};
  }
  return out;
}

// Only a map is cached, so after a missing or broken file the next call tries the disk again. Once
// cached, later changes to the file go unnoticed by this object.
std::optional<json> DiagQuotaStore::read() {
  if (cached_) return cached_;
  try {
    const auto directory = directory_ ? directory_() : std::nullopt;
    if (!directory) return std::nullopt;
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    // The prefix limits the cleanup to this file's own temporaries, such as ".quota.json.x.tmp";
    // others in the folder are left alone.
    const std::string temporaryPrefix = std::string(".") + kFileName + ".";
    for (const auto& entry : fs::directory_iterator(*directory, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(temporaryPrefix) && endsWith(name, ".tmp")) removeStaleTemporary(entry, now);
    }
    const auto text = readFileBytes(*directory / kFileName);
    if (!text) return std::nullopt;
    cached_ = normalized(json::parse(*text));
    return cached_;
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<void> DiagQuotaStore::write(json quota) {
  // Set before the folder is looked up and before the first suspension, so a read during the write
  // sees the new counts, and they hold in memory even if storing them fails.
  cached_ = quota;
  const auto directory = directory_ ? directory_() : std::nullopt;
  if (!directory) co_return;
  auto work = [file = *directory / kFileName, text = quota.dump()] {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    writeFileAtomic(file, text);
  };
  try {
    co_await runOnWorker(std::move(work), "kq-diag-quota");
  } catch (const std::exception& e) {
    appLog("[DiagUpload] could not store the quota: " + errorText(e));
  }
}

}  // namespace kq
