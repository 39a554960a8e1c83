#pragma once
// The cache files of one materialisation, read ahead of the lanes that load them. A few workers
// each take the next file and decode it, then go on to the next one, so a lane finds its blob
// decoded instead of waiting for two thread hand-offs per blob. Beside them one reader reads the
// files in the workers' order, a group of one per worker at a time with a piece of each in turn,
// and a worker decodes a proven file's bytes as they arrive: those reads leave the chain of decodes
// the lanes wait for. The workers start first and mostly take their first files before the reader
// begins, so the reader mostly reads each worker's next file. It reads no more than two files per
// worker; a file it did not begin when a worker takes it, the worker reads itself. Nobody ever
// waits for a run that has not begun (a runner may run each turn on the caller's thread): a worker
// waits only for the bytes of a file the reader is reading, and the reader waits for nobody. A
// worker stops after a file it could not take as proven (its bytes are digested and decoded by the
// lane, side by side), so no more files are decoded at once than workers.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/rule_subscriptions/rule_blob_cache_read.h"

namespace kq {

class RuleBlobReadAhead {
 public:
  struct Item {
    std::string subscriptionId;
    std::string expected;
    std::filesystem::path file;
    // The workers' until `done` completes, then the lane's.
    CachedBlob cached;
    BlobReading reading;
    bool read = false;     // a worker read it; else the lane reads it itself
    Completer<void> done;  // UI thread
  };
  // From a worker, once an item is read and, when proven, decoded.
  using Finished = std::function<void(const std::shared_ptr<Item>&)>;

  // UI thread, before the workers and the reader start.
  explicit RuleBlobReadAhead(std::size_t workers) : workers_(workers) {}
  void add(std::string subscriptionId, std::string expected, std::filesystem::path file);
  // UI thread: the item of this very file, once; none when it is not read ahead here.
  std::shared_ptr<Item> take(const std::string& subscriptionId, const std::string& expected,
                             const std::filesystem::path& file);
  // A worker's turn: the next file nobody took, decoded as the reader reads it (or read by the
  // worker, for a file the reader did not begin), until none is left, the run ends or a file's
  // bytes need their digest.
  void decodeFiles(const ProvenBlobDigests& proven, const Finished& finished);
  // The reader's turn: the files no worker took yet, up to two per worker.
  void readFiles(const ProvenBlobDigests& proven);
  // UI thread: a worker ended. Once none is left, the files none of them took complete unread.
  void workerEnded();
  // UI thread: the run ended; no worker takes another file, and the reader reads no other group.
  void cancel();

 private:
  // open: to whoever takes it first; opening: the reader's, its extent not there yet; arriving: its
  // bytes arrive; read: the reader is done with it; worker: a worker reads it itself.
  enum class Early { open, opening, arriving, read, worker };
  struct Entry {
    std::shared_ptr<Item> item;
    Early early = Early::open;  // under mutex_
    std::size_t arrived = 0;    // under mutex_: bytes there, while they arrive
    // The reader's until `early` is read (a worker decodes the arrived part meanwhile), then the
    // worker's that took the entry.
    ProvenFileRead file;  // a proven file's bytes
    CachedBlob cached;    // any other file's
    bool proven = false;  // under mutex_: once read, the bytes are the proven file's
  };

  // A worker: the next entry, its own to read when the reader did not begin it; none once no entry
  // is left or the run ended.
  Entry* next(Early& seen);
  void decodeArriving(Entry& entry);
  // The reader, without the lock: the entries of [first, end) no worker took, a piece of each in turn.
  void readGroup(std::size_t first, std::size_t end, const ProvenBlobDigests& proven);
  void publish(Entry& entry, Early early, std::size_t arrived, bool proven = false);
  void completeUnread(std::size_t from);

  const std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::size_t next_ = 0;     // under mutex_
  bool cancelled_ = false;   // under mutex_
  std::size_t ended_ = 0;    // UI thread
  std::map<std::string, std::shared_ptr<Item>> untaken_;  // UI thread, by subscription id
};

}  // namespace kq
