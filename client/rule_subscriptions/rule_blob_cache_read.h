#pragma once
// A subscription's cached blob read on a worker, and a run's cache files read ahead of the lanes
// that materialise them. A cache file whose digest this process proved is decoded as it is read;
// any other file's bytes go back to be digested.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/platform/file_identity.h"
#include "client/routing/routing_inputs.h"

namespace kq {

// What a worker made of a blob: its lists, or none when it was missing, stale or undecodable.
struct BlobReading {
  std::optional<RoutingRuleLists> lists;
  bool cacheStale = false;
  bool decodeFailed = false;
};

// A cache file as one worker read it.
struct CachedBlob {
  std::optional<std::string> bytes;
  // The file's identity, when it stayed the same across the read and no later change can keep it.
  std::optional<FileIdentity> identity;
  bool proven = false;  // a digest of this very file matched the record before: decoded at once
};

// The digests this process proved, by cache file: while a file keeps the identity it had when its
// bytes were digested, it holds those bytes, so its next load need not digest them again. Any
// change of the file (rewritten, renamed over, touched, cut short) changes its identity.
class ProvenBlobDigests {
 public:
  bool holds(const std::string& file, const FileIdentity& identity, const std::string& digest) const;
  void remember(const std::string& file, const FileIdentity& identity, const std::string& digest);
  void forget(const std::string& file);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<FileIdentity, std::string>> byFile_;
};

// Decodes on the calling worker; a decoder failure yields no lists.
void decodeBlobInto(BlobReading& reading, std::span<const std::uint8_t> bytes);
void decodeBlobInto(BlobReading& reading, const std::string& bytes);

// On a worker: reads `file`, expected to hold the blob of digest `expected`. A proven file is
// decoded into `reading` at once; otherwise its bytes land in `cached`. Never throws: an unreadable
// file leaves both empty.
void readCachedBlob(const std::filesystem::path& file, const std::string& expected, const ProvenBlobDigests& proven,
                    CachedBlob& cached, BlobReading& reading);

// The cache files of one materialisation, read by a few workers that each go on to the next file
// when one is done: a lane then finds its blob decoded instead of waiting for two thread hand-offs
// per blob. A worker stops after a file it could not take as proven (its bytes are digested and
// decoded by the lane, side by side), so no more files are worked on at once than workers.
class RuleBlobReadAhead {
 public:
  struct Item {
    std::string subscriptionId;
    std::string expected;
    std::filesystem::path file;
    // The worker's until `done` completes, then the lane's.
    CachedBlob cached;
    BlobReading reading;
    bool read = false;       // a worker read it; else the lane reads it itself
    Completer<void> done;    // UI thread
  };

  // UI thread, before the workers start.
  void add(std::string subscriptionId, std::string expected, std::filesystem::path file);
  std::size_t size() const { return items_.size(); }
  // UI thread: the item of this very file, once; none when it is not read ahead here.
  std::shared_ptr<Item> take(const std::string& subscriptionId, const std::string& expected,
                             const std::filesystem::path& file);
  // A worker: the next file nobody took, none once cancelled.
  std::shared_ptr<Item> next();
  // UI thread: a worker ended. Once none is left, the files none of them read complete unread.
  void workerEnded(std::size_t workers);
  // UI thread: the run ended; no worker takes another file and what was read ahead is dropped.
  void cancel();

 private:
  void completeUnread(std::size_t from);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Item>> items_;
  std::size_t next_ = 0;     // under mutex_
  bool cancelled_ = false;   // under mutex_
  std::size_t ended_ = 0;    // UI thread
  std::map<std::string, std::shared_ptr<Item>> untaken_;  // UI thread, by subscription id
};

}  // namespace kq
