#pragma once
// A subscription's cached blob read on a worker. A cache file whose digest this process proved is
// decoded as it is read; any other file's bytes go back to be digested.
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

#include "client/foundation/platform/atomic_file.h"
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

// A proven cache file read a piece at a time by one thread while another decodes the bytes that
// arrived, into storage of its own, taken without being cleared. Never throws: a failed read ends
// it, with the file not proven.
class ProvenFileRead {
 public:
  // Opens `file` when its digest was proven; false for any other file, whose bytes then land in
  // `cached` as readCachedBlob leaves them.
  bool open(const std::filesystem::path& file, const std::string& expected, const ProvenBlobDigests& proven,
            CachedBlob& cached) noexcept;
  // Where the bytes land, as many as the file held when it was opened.
  std::span<const std::uint8_t> extent() const { return {bytes_.get(), size_}; }
  // Up to `most` more bytes; the count there so far.
  std::size_t readSome(std::size_t most) noexcept;
  bool ended() const { return failed_ || cutShort_ || got_ == size_; }
  // Once ended: true when the file kept its identity and gave all its bytes; otherwise what was read
  // lands in `cached`, to be digested like any other file, or nothing after a failed read.
  bool provenAfterRead(CachedBlob& cached) noexcept;
  // The bytes go; the read is over.
  void release() { bytes_.reset(); }

 private:
  std::filesystem::path file_;
  FileIdentity before_;
  FilePieceReader reader_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t got_ = 0;
  bool failed_ = false;
  bool cutShort_ = false;
};

}  // namespace kq
