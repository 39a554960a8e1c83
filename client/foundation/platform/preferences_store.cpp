/*
 * Answers reads from a JSON document held in memory and puts a change on disk before readers can
 * see it. A getter takes mutex_, loads the file on first use and looks in doc_. A setter takes
 * writeMutex_ and goes through changeWriting, which changes a copy of the document, writes it and
 * then swaps it in under mutex_. Where both locks are needed, writeMutex_ comes first. Long
 * strings pass through setSideString, which writes their content before the reference to it. A
 * failed load stays in state_ and loadError_, which later reads rethrow and later writes are
 * refused on.
 */
#include "client/foundation/platform/preferences_store.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"

namespace kq {

// Each side reference in `values` has its content in `side` under the same key. readLocked and
// changeWriting keep the two in step, and getString relies on it.
struct PreferencesStore::Document {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // The content of each key whose value is a side-file reference.
  std::map<std::string, std::shared_ptr<const std::string>> side;
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSideNameBytes = 16;

// Exactly 32 lower-case hex digits, which is what newSideName makes. The name comes from the file
// and is joined to the side folder's path, so one with a slash or dots must not pass.
bool isSideName(const std::string& name) {
  if (name.size() != 2 * kSideNameBytes) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The side file a value refers to; nullopt for any other value.
std::optional<std::string> sideNameOf(const nlohmann::ordered_json& v) {
  // An object of any other shape is an ordinary value. The count must be an unsigned integer, so
  // {"side_file": name, "bytes": -1} is not a reference.
  if (!v.is_object() || v.size() != 2) return std::nullopt;
  auto name = v.find("side_file");
  auto bytes = v.find("bytes");
  if (name == v.end() || bytes == v.end() || !name->is_string() || !bytes->is_number_unsigned()) return std::nullopt;
  if (!isSideName(name->get_ref<const std::string&>())) return std::nullopt;
  return name->get<std::string>();
}

std::optional<std::string> sideNameAt(const nlohmann::ordered_json& doc, const std::string& key) {
  auto it = doc.find(key);
  return it == doc.end() ? std::nullopt : sideNameOf(*it);
}

std::string newSideName() {
  std::uint8_t bytes[kSideNameBytes];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked: after 10 of the 16, the next round asks for 6
  // more at bytes + 10. A call interrupted by a signal is simply repeated.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemException("Cannot name a side file: no random bytes");
    got += static_cast<std::size_t>(n);
  }
  return hexEncode(bytes);
}

// A stray temporary of an interrupted side write (".<name>.<random>.tmp").
bool isStrayTemporary(const std::string& name) {
  // The length test keeps a bare ".tmp" out; ".a.tmp" is the shortest name that matches.
  return name.size() > 5 && name.front() == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Side files nothing refers to, and interrupted writes' temporaries, are removed: regular files only,
// never through a link.
void sweepSideFolder(const fs::path& folder, const std::set<std::string>& referenced) {
  std::error_code ec;
  // symlink_status does not follow a link, so a side folder that is itself a link is left alone. A
  // missing folder ends the sweep here too.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!(isSideName(name) && !referenced.contains(name)) && !isStrayTemporary(name)) continue;
    std::error_code statError;
    // is_regular_file follows links, so a link to a regular file would pass it; the second test is
    // what keeps links out.
    if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
    std::error_code removeError;
    if (fs::remove(it->path(), removeError))
      appLog("[PreferencesStore] removed unreferenced side file " + name);
  }
}

// A failure is only logged, because the preferences file does not refer to this side file by now;
// a later load sweeps up what stays behind.
void removeSideFile(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::remove(folder / name, ec);
  if (ec) appLog("[PreferencesStore] cannot remove side file " + name + ": " + ec.message());
}

const char* typeName(const nlohmann::ordered_json& v) {
  // A side reference is an object in the JSON but a string to callers, so it is named before the
  // object case is reached.
  if (v.is_string() || sideNameOf(v)) return "a string";
  if (v.is_boolean()) return "a boolean";
  // Must come before is_number, which is true for integers as well: 5 is "an integer", 1.5 "a
  // number".
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_null()) return "null";
  return "an object";
}

[[noreturn]] void wrongType(const std::string& key, const nlohmann::ordered_json& v, const char* wanted) {
  throw PreferencesTypeException("value of \"" + key + "\" is " + typeName(v) + ", not " + wanted);
}

// The parser's own messages quote file content, which may be sealed records; only the position
// is reported.
nlohmann::ordered_json parseDocument(const std::string& bytes, const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  auto bad = [&](const std::string& why) { return PreferencesFormatException(name + " " + why, file.string()); };
  if (bytes.empty()) throw bad("is empty");
  // The JSON parser skips a byte-order mark by itself, so without this check such a file would
  // load.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) throw bad("begins with a byte-order mark");
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    throw bad("is not valid JSON (byte " + std::to_string(e.byte) + ")");
  }
  if (!doc.is_object()) throw bad("does not hold a JSON object");
  return doc;
}

}  // namespace

PreferencesStore::PreferencesStore(std::filesystem::path file)
    : file_(std::move(file)), doc_(std::make_unique<Document>()) {}

PreferencesStore::~PreferencesStore() {
  std::unique_lock lock(mutex_);
  // The work given to a worker holds `this`, so the members must stay until the last one has
  // counted itself out.
  workersDone_.wait(lock, [this] { return workers_ == 0; });
}

PreferencesStore& PreferencesStore::instance() {
  static PreferencesStore store(appSupportDir() / "shared_preferences.json");
  return store;
}

std::filesystem::path PreferencesStore::sideFolder() const {
  // "shared_preferences.json" gives "shared_preferences.values" in the same folder.
  return file_.parent_path() / (file_.stem().string() + ".values");
}

// The caller holds mutex_. Everything is built in locals and moved into doc_ at the end, so a
// failure part way never leaves a half-read document.
void PreferencesStore::readLocked() const {
  try {
    auto bytes = readFileBytes(file_);
    auto values = bytes ? parseDocument(*bytes, file_) : nlohmann::ordered_json::object();
    std::map<std::string, std::shared_ptr<const std::string>> side;
    std::set<std::string> referenced;
    const fs::path folder = sideFolder();
    for (auto it = values.begin(); it != values.end();) {
      const auto name = sideNameOf(*it);
      if (!name) {
        ++it;
        continue;
      }
      // Recorded before the content is looked at, so this load's sweep spares a file of the wrong
      // length. Its reference is dropped from memory only; the next written change drops it from
      // disk, and a later load then removes the file.
      referenced.insert(*name);
      auto content = readFileBytes(folder / *name);  // other failures than a missing file fail the load
      if (!content || content->size() != (*it)["bytes"].get<std::uint64_t>()) {
        appLog("[PreferencesStore] side value of \"" + it.key() + "\" is " +
               (content ? "of another length" : "missing") + "; read as absent");
        it = values.erase(it);
        continue;
      }
      side[it.key()] = std::make_shared<const std::string>(std::move(*content));
      ++it;
    }
    doc_->values = std::move(values);
    doc_->side = std::move(side);
    state_ = State::loaded;
    loadError_ = nullptr;
    // The sweep needs the complete set of references, so it runs after the loop. When parsing
    // fails it is not reached, since nobody can tell then which side files are still in use.
    sweepSideFolder(folder, referenced);
  } catch (...) {
    // The error is kept so that later reads can rethrow it without touching the file. Older values
    // are cleared, so after a failed reload() nothing stale is served.
    state_ = State::failed;
    loadError_ = std::current_exception();
    doc_->values = nlohmann::ordered_json::object();
    doc_->side.clear();
    throw;
  }
}

void PreferencesStore::load() {
  {
    // A store already loaded returns here without waiting for a writer's flush. The state is
    // tested again under both locks, because another thread may have loaded in between. After a
    // failed load this reads the file anew.
    std::lock_guard lock(mutex_);
    if (state_ == State::loaded) return;
  }
  std::lock_guard writing(writeMutex_);
  std::lock_guard lock(mutex_);
  if (state_ != State::loaded) readLocked();
}

void PreferencesStore::reload() {
  // Without the write lock, a reload could run between a writer's side file and its reference, and
  // the sweep would delete the new file.
  std::lock_guard writing(writeMutex_);
  std::lock_guard lock(mutex_);
  readLocked();
}

bool PreferencesStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return state_ == State::loaded;
}

void PreferencesStore::ensureReadableLocked() const {
  if (state_ == State::unloaded) readLocked();
  // A failed store stays failed here: the first error is thrown again, and only load() or reload()
  // tries the file once more.
  if (state_ == State::failed) std::rethrow_exception(loadError_);
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  // Tested before is_string, since a reference is an object. The caller gets a copy of the content
  // from memory, not from disk.
  if (sideNameOf(*it)) return *doc_->side.at(key);
  if (!it->is_string()) wrongType(key, *it, "a string");
  return it->get<std::string>();
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  // get<int64_t> would convert without a check: 18446744073709551615 would come back as -1. The
  // largest value let through is 9223372036854775807.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    wrongType(key, *it, "a 64-bit integer");
  if (!it->is_number_integer()) wrongType(key, *it, "an integer");
  return it->get<std::int64_t>();
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (!it->is_boolean()) wrongType(key, *it, "a boolean");
  return it->get<bool>();
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (!it->is_array()) wrongType(key, *it, "a list of strings");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    // One item of another type refuses the whole list, so ["a",1] throws; an empty array gives an
    // empty vector, not nullopt.
    if (!item.is_string()) wrongType(key, *it, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool PreferencesStore::writableLocked(const std::string& key, const char* op) const {
  if (state_ == State::unloaded) {
    // The load error is swallowed because readLocked has stored it; the test below logs it and
    // turns it into a refused write.
    try {
      readLocked();
    } catch (...) {
    }
  }
  if (state_ == State::failed) {
    appLog(std::string("[PreferencesStore] ") + op + " \"" + key + "\" refused: the store did not load: " +
           errorText(loadError_));
    return false;
  }
  return true;
}

// The caller holds writeMutex_, so the state read here is still the newest when the change is
// applied; readers go on with the state before it while the file is written.
template <typename Change>
bool PreferencesStore::changeWriting(const std::string& key, const char* op, Change change,
                                     std::shared_ptr<const std::string> sideContent) {
  nlohmann::ordered_json next;
  {
    std::lock_guard lock(mutex_);
    if (!writableLocked(key, op)) return false;
    next = doc_->values;
  }
  try {
    // `change` returns false when the copy is already as wanted, as in removing an absent key.
    // That counts as success and writes no file.
    if (!change(next)) return true;  // nothing to change
    // Invalid UTF-8 in a value throws here, before anything is written.
    const std::string text = next.dump();
    if (file_.has_parent_path() && !std::filesystem::exists(file_.parent_path())) ensurePrivateDir(file_.parent_path());
    // doc_ is untouched up to here, so a throw from this call leaves readers with the old value
    // and the caller with false.
    writeFileAtomic(file_, text, 0600);
    std::optional<std::string> dropped;
    {
      std::lock_guard lock(mutex_);
      // Taken before the move below replaces the old document. If the key goes from side file A to
      // B, A's content is erased and A is marked for removal; the new content must be stored after
      // that erase, or it would be lost with it.
      const auto before = sideNameAt(doc_->values, key);
      doc_->values = std::move(next);
      if (before && before != sideNameAt(doc_->values, key)) {
        doc_->side.erase(key);
        dropped = before;
      }
      if (sideContent) doc_->side[key] = std::move(sideContent);
    }
    // Done after the new document is on disk and outside mutex_, so readers do not wait for it. A
    // crash just before leaves an unreferenced file for the next load to sweep.
    if (dropped) removeSideFile(sideFolder(), *dropped);
    return true;
  } catch (...) {
    appLog(std::string("[PreferencesStore] ") + op + " \"" + key + "\" failed: " + errorText(std::current_exception()));
    return false;
  }
}

bool PreferencesStore::setSideString(const std::string& key, const std::string& value) {
  {
    // A first load has to happen before the side file is written: if it came later, in
    // changeWriting, its sweep would find the new file unreferenced and delete it.
    std::lock_guard lock(mutex_);
    if (!writableLocked(key, "setString")) return false;
  }
  // This content never passes through dump(), which is what rejects bad UTF-8 in shorter strings.
  if (!isValidUtf8(value)) {
    appLog("[PreferencesStore] setString \"" + key + "\" failed: the value is not UTF-8");
    return false;
  }
  const fs::path folder = sideFolder();
  std::string name;
  try {
    name = newSideName();
    ensurePrivateDir(folder);
    writeFileAtomic(folder / name, value, 0600);
  } catch (...) {
    appLog("[PreferencesStore] setString \"" + key + "\" failed: " + errorText(std::current_exception()));
    return false;
  }
  const bool written = changeWriting(
      key, "setString",
      [&](nlohmann::ordered_json& doc) {
        doc[key] = nlohmann::ordered_json{{"side_file", name}, {"bytes", value.size()}};
        return true;
      },
      std::make_shared<const std::string>(value));
  // The reference did not reach the file, so the new side file has no owner. The old one, under
  // its own name, is still in place.
  if (!written) removeSideFile(folder, name);
  return written;
}

bool PreferencesStore::setString(const std::string& key, const std::string& value) {
  std::lock_guard writing(writeMutex_);
  // With the limit at 262144 bytes, a string of 262143 stays in the JSON and one of 262144 gets
  // its own file.
  if (value.size() >= kSideValueBytes) return setSideString(key, value);
  return changeWriting(key, "setString", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setInt(const std::string& key, std::int64_t value) {
  std::lock_guard writing(writeMutex_);
  return changeWriting(key, "setInt", [&](nlohmann::ordered_json& doc) {
    // An existing key keeps its place and a new one goes to the end. If the key held a side value,
    // changeWriting sees the reference vanish and drops the file.
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setBool(const std::string& key, bool value) {
  std::lock_guard writing(writeMutex_);
  return changeWriting(key, "setBool", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  std::lock_guard writing(writeMutex_);
  return changeWriting(key, "setStringList", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::remove(const std::string& key) {
  std::lock_guard writing(writeMutex_);
  // erase returns how many members went, so an absent key reports no change and the result is
  // still true.
  return changeWriting(key, "remove", [&](nlohmann::ordered_json& doc) { return doc.erase(key) > 0; });
}

template <typename Write>
QCoro::Task<bool> PreferencesStore::onWorker(Write write) {
  {
    // Counted before the work is handed over, so the destructor also waits for work that has not
    // begun.
    std::lock_guard lock(mutex_);
    ++workers_;
  }
  auto work = [this, write = std::move(write)]() mutable {
    bool written = false;
    try {
      // An exception becomes false, so that the count below goes down whichever way the write
      // ends.
      written = write();
    } catch (...) {
      appLog("[PreferencesStore] write on a worker failed: " + errorText(std::current_exception()));
    }
    // Notifying with the mutex held keeps the waiting destructor from going on, and destroying the
    // condition variable, before notify_all has returned.
    std::lock_guard lock(mutex_);
    --workers_;
    workersDone_.notify_all();
    return written;
  };
  co_return co_await runOnWorker(std::move(work), "kq-prefs-write");
}

QCoro::Task<bool> PreferencesStore::setString(std::string key, std::string value, FlushOn flush) {
  if (flush == FlushOn::callingThread) co_return setString(key, value);
  // The strings are moved into the work, which may run after the caller's own are gone. The
  // two-argument setString takes writeMutex_ on the worker, so the calling thread does not wait
  // for it.
  auto write = [this, key = std::move(key), value = std::move(value)] { return setString(key, value); };
  co_return co_await onWorker(std::move(write));
}

QCoro::Task<bool> PreferencesStore::remove(std::string key, FlushOn flush) {
  if (flush == FlushOn::callingThread) co_return remove(key);
  auto write = [this, key = std::move(key)] { return remove(key); };
  co_return co_await onWorker(std::move(write));
}

bool PreferencesStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  return doc_->values.contains(key);
}

std::vector<std::string> PreferencesStore::keys() const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  std::vector<std::string> out;
  out.reserve(doc_->values.size());
  // A side value dropped by the load, because its file was missing or of another length, is not
  // listed.
  for (const auto& item : doc_->values.items()) out.push_back(item.key());
  return out;
}

std::filesystem::path PreferencesStore::file() const { return file_; }

}  // namespace kq
