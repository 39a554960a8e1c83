#pragma once
// The preferences store: string, integer, boolean and string-list values in one JSON object file
// ("shared_preferences.json" in the application-support folder). Keys keep their file order.
// Every change is written whole through writeFileAtomic (mode 0600) before the call returns; a
// change that cannot be written is not kept. Thread-safe.
//
// Writers take turns under one write lock, each writing the newest state with its change, so the
// file never goes back to an older state; readers see a change once it is on disk and never wait
// for a flush in progress. The awaited setters do the same write on a worker, for coroutines that
// must not hold the UI thread for the flush (which takes long on a busy disk).
//
// A string of kSideValueBytes or more (the secure store's large sealed records) is kept in its own
// file in the "<stem>.values" folder beside the preferences file, and the file holds a small
// reference to it ({"side_file": name, "bytes": n}), so that a change of any other key rewrites only
// the small file. A side value is written under a new name before the reference to it, and the old
// file goes once the new reference is on disk; a load removes side files nothing refers to (left by
// a crash between those steps). A reference whose file is missing or of another length reads as
// absent.
//
// A file that does not parse is never overwritten: load() throws PreferencesFormatException, reads
// rethrow that error and writes return false (and log) until a load succeeds, e.g. after the
// damaged file was moved aside.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/platform/flush_on.h"
#include "client/foundation/platform/preferences_exceptions.h"

namespace kq {

class PreferencesStore {
 public:
  explicit PreferencesStore(std::filesystem::path file);
  ~PreferencesStore();
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  static PreferencesStore& instance();

  static constexpr std::size_t kSideValueBytes = 256 * 1024;

  // Reads the file unless it is loaded already; a missing file is an empty store.
  // Throws PreferencesFormatException or FileSystemException.
  void load();
  // Reads the file again, whatever was loaded.
  void reload();
  // True once the file was read: reads touch no file then.
  bool isLoaded() const;

  // nullopt when absent; PreferencesTypeException when the value has another type. The first
  // access loads the file (and may throw what load() throws).
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<std::int64_t> getInt(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<std::vector<std::string>> getStringList(const std::string& key) const;

  // True once the change is on disk.
  bool setString(const std::string& key, const std::string& value);
  bool setInt(const std::string& key, std::int64_t value);
  bool setBool(const std::string& key, bool value);
  bool setStringList(const std::string& key, const std::vector<std::string>& value);
  bool remove(const std::string& key);
  // The same writes, flushed where `flush` says; true once the change is on disk.
  QCoro::Task<bool> setString(std::string key, std::string value, FlushOn flush);
  QCoro::Task<bool> remove(std::string key, FlushOn flush);

  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::filesystem::path file() const;

 private:
  struct Document;
  enum class State { unloaded, loaded, failed };

  void readLocked() const;
  void ensureReadableLocked() const;
  bool writableLocked(const std::string& key, const char* op) const;
  template <typename Change>
  bool changeWriting(const std::string& key, const char* op, Change change,
                     std::shared_ptr<const std::string> sideContent = nullptr);
  bool setSideString(const std::string& key, const std::string& value);
  std::filesystem::path sideFolder() const;
  template <typename Write>
  QCoro::Task<bool> onWorker(Write write);

  const std::filesystem::path file_;
  // Held by a writer from reading the state it changes until the change is applied, and by reloads.
  std::mutex writeMutex_;
  // Guards the state below; held only briefly, never across file work, except for a first load.
  mutable std::mutex mutex_;
  std::condition_variable workersDone_;
  int workers_ = 0;  // worker writes not yet finished; the store outlives them
  mutable State state_ = State::unloaded;
  mutable std::exception_ptr loadError_;
  mutable std::unique_ptr<Document> doc_;
};

}  // namespace kq
