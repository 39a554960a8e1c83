#include "client/rule_subscriptions/rule_blob_cache_read.h"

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

}  // namespace

void readCachedBlob(const std::filesystem::path& file, const std::string& expected, const ProvenBlobDigests& proven,
                    CachedBlob& cached, BlobReading& reading) {
  try {
    // The clock is read first: a change after it gets a later change time.
    const auto readAt = std::chrono::system_clock::now();
    const std::optional<FileIdentity> before = fileIdentityOf(file);
    const bool settled = before && isFileIdentitySettled(*before, readAt);
    if (settled && proven.holds(file.string(), *before, expected)) {
      std::string& buffer = workerReadBuffer();
      const bool read = readFileInto(file, buffer);
      if (read && fileIdentityOf(file) == before) {
        cached.proven = true;
        decodeBlobInto(reading, buffer);
      } else if (read) {
        cached.bytes = buffer;  // changed while read: digested like any other file
      }
      trimWorkerReadBuffer();
      return;
    }
    cached.bytes = readFileBytes(file);
    if (cached.bytes && settled && fileIdentityOf(file) == before) cached.identity = before;
  } catch (...) {
    // An unreadable cache only costs a download.
    cached.bytes.reset();
    trimWorkerReadBuffer();
  }
}

void RuleBlobReadAhead::add(std::string subscriptionId, std::string expected, std::filesystem::path file) {
  auto item = std::make_shared<Item>();
  item->subscriptionId = std::move(subscriptionId);
  item->expected = std::move(expected);
  item->file = std::move(file);
  untaken_.insert_or_assign(item->subscriptionId, item);
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::shared_ptr<RuleBlobReadAhead::Item> RuleBlobReadAhead::take(const std::string& subscriptionId,
                                                                 const std::string& expected,
                                                                 const std::filesystem::path& file) {
  const auto found = untaken_.find(subscriptionId);
  if (found == untaken_.end() || found->second->expected != expected || found->second->file != file) return nullptr;
  std::shared_ptr<Item> item = std::move(found->second);
  untaken_.erase(found);
  return item;
}

std::shared_ptr<RuleBlobReadAhead::Item> RuleBlobReadAhead::next() {
  std::lock_guard lock(mutex_);
  if (cancelled_ || next_ >= items_.size()) return nullptr;
  return items_[next_++];
}

void RuleBlobReadAhead::workerEnded(std::size_t workers) {
  if (++ended_ < workers) return;
  std::size_t from = 0;
  {
    std::lock_guard lock(mutex_);
    from = next_;
    next_ = items_.size();
  }
  completeUnread(from);
}

void RuleBlobReadAhead::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  untaken_.clear();
}

// The files no worker took: their lanes read them as if nothing had been read ahead.
void RuleBlobReadAhead::completeUnread(std::size_t from) {
  for (std::size_t i = from; i < items_.size(); ++i)
    if (!items_[i]->done.isCompleted()) items_[i]->done.complete();
}

}  // namespace kq
