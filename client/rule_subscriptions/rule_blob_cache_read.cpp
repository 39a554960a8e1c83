#include "client/rule_subscriptions/rule_blob_cache_read.h"

#include <algorithm>
#include <chrono>

#include "client/foundation/platform/atomic_file.h"
#include "client/routing/rule_blob.h"

namespace kq {

bool ProvenBlobDigests::holds(const std::string& file, const FileIdentity& identity, const std::string& digest) const {
  std::lock_guard lock(mutex_);
  const auto found = byFile_.find(file);
  return found != byFile_.end() && found->second.first == identity && found->second.second == digest;
}

void ProvenBlobDigests::remember(const std::string& file, const FileIdentity& identity, const std::string& digest) {
  std::lock_guard lock(mutex_);
  byFile_.insert_or_assign(file, std::pair(identity, digest));
}

void ProvenBlobDigests::forget(const std::string& file) {
  std::lock_guard lock(mutex_);
  byFile_.erase(file);
}

void decodeBlobInto(BlobReading& reading, std::span<const std::uint8_t> bytes) {
  try {
    reading.lists = RoutingRulesBinaryReader::decode(bytes);
  } catch (...) {
    reading.decodeFailed = true;
  }
}

void decodeBlobInto(BlobReading& reading, const std::string& bytes) {
  decodeBlobInto(reading, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

namespace {

// A proven file is read into its worker's own buffer and decoded from there. A fresh buffer of a
// blob's size is faulted in, zeroed and unmapped for every load: with three loads side by side that
// took as long as their decodes. The buffer goes with its thread (a few idle seconds after the
// last rule work); one grown past any blob the panel serves is not kept.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{16} << 20;

std::string& workerReadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void trimWorkerReadBuffer() {
  std::string& buffer = workerReadBuffer();
  if (buffer.capacity() > kKeptReadBufferBytes) std::string().swap(buffer);
}

// The file's identity when its digest was proven and no later change can keep that identity; none
// for any other file, whose bytes (and, once they are known to be the file's, its identity) then
// land in `cached`. Throws on a failed read.
std::optional<FileIdentity> provenIdentityOr(const std::filesystem::path& file, const std::string& expected,
                                             const ProvenBlobDigests& proven, CachedBlob& cached) {
  // The clock is read first: a change after it gets a later change time.
  const auto readAt = std::chrono::system_clock::now();
  const std::optional<FileIdentity> before = fileIdentityOf(file);
  const bool settled = before && isFileIdentitySettled(*before, readAt);
  if (settled && proven.holds(file.string(), *before, expected)) return before;
  cached.bytes = readFileBytes(file);
  if (cached.bytes && settled && fileIdentityOf(file) == before) cached.identity = before;
  return std::nullopt;
}

// True for a proven file, whose bytes are then in `buffer`, written over.
bool readCachedFile(const std::filesystem::path& file, const std::string& expected, const ProvenBlobDigests& proven,
                    std::string& buffer, CachedBlob& cached) noexcept {
  try {
    const std::optional<FileIdentity> before = provenIdentityOr(file, expected, proven, cached);
    if (!before) return false;
    const bool read = readFileInto(file, buffer);
    if (read && fileIdentityOf(file) == before) return cached.proven = true;
    if (read) cached.bytes = buffer;  // changed while read: digested like any other file
  } catch (...) {
    // An unreadable cache only costs a download.
    cached.bytes.reset();
  }
  return false;
}

}  // namespace

void readCachedBlob(const std::filesystem::path& file, const std::string& expected, const ProvenBlobDigests& proven,
                    CachedBlob& cached, BlobReading& reading) {
  std::string& buffer = workerReadBuffer();
  if (readCachedFile(file, expected, proven, buffer, cached)) decodeBlobInto(reading, buffer);
  trimWorkerReadBuffer();
}

bool ProvenFileRead::open(const std::filesystem::path& file, const std::string& expected,
                          const ProvenBlobDigests& proven, CachedBlob& cached) noexcept {
  try {
    const std::optional<FileIdentity> before = provenIdentityOr(file, expected, proven, cached);
    if (!before || !reader_.open(file)) return false;  // removed since: downloaded
    file_ = file;
    before_ = *before;
    size_ = reader_.size();
    // Every byte is written by the read before a decode looks at it: nothing to clear first.
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    return true;
  } catch (...) {
    cached.bytes.reset();
    return false;
  }
}

std::size_t ProvenFileRead::readSome(std::size_t most) noexcept {
  if (ended()) return got_;
  try {
    const std::size_t n = reader_.read(reinterpret_cast<char*>(bytes_.get()) + got_, std::min(most, size_ - got_));
    got_ += n;
    cutShort_ = n == 0;
  } catch (...) {
    failed_ = true;
  }
  return got_;
}

bool ProvenFileRead::provenAfterRead(CachedBlob& cached) noexcept {
  try {
    if (failed_) return false;
    if (got_ == size_ && fileIdentityOf(file_) == before_) return cached.proven = true;
    // Changed while read: digested like any other file.
    cached.bytes = std::string(reinterpret_cast<const char*>(bytes_.get()), got_);
  } catch (...) {
    cached.bytes.reset();
  }
  return false;
}

}  // namespace kq
