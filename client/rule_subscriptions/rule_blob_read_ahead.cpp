/*
 * Shares a queue of cache files between decoding workers and one reader: add fills it, next hands
 * out entries in order, and finished returns each item. An entry's early state says who owns its
 * file and buffers; it changes only under mutex_, and changed_ wakes workers waiting for it. All
 * entries must be added before the threads start, since the reader walks entries_ without the
 * lock. The last worker to end completes the items nobody claimed.
 */
#include "client/rule_subscriptions/rule_blob_read_ahead.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "client/routing/rule_blob.h"

namespace kq {
namespace {

// Small enough that a worker finds its first bytes soon after the reader began, large enough that
// the reader's calls cost nothing beside the decode.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

}  // namespace

void RuleBlobReadAhead::add(std::string subscriptionId, std::string expected, std::filesystem::path file) {
  auto item = std::make_shared<Item>();
  item->subscriptionId = std::move(subscriptionId);
  item->expected = std::move(expected);
  item->file = std::move(file);
  // A second add of the same subscription id replaces the first here, yet both stay queued in
  // entries_.
  untaken_.insert_or_assign(item->subscriptionId, item);
  auto entry = std::make_unique<Entry>();
  entry->item = std::move(item);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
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

RuleBlobReadAhead::Entry* RuleBlobReadAhead::next(Early& seen) {
  std::unique_lock lock(mutex_);
  if (cancelled_ || next_ >= entries_.size()) return nullptr;
  Entry* entry = entries_[next_++].get();
  // Marked under the same lock that claims the entry, which settles the race with readGroup: that
  // one begins only entries still open.
  if (entry->early == Early::open) entry->early = Early::worker;
  seen = entry->early;
  return entry;
}

void RuleBlobReadAhead::decodeFiles(const ProvenBlobDigests& proven, const Finished& finished) {
  Early seen = Early::open;
  while (Entry* entry = next(seen)) {
    Item& item = *entry->item;
    if (seen == Early::worker) {
      readCachedBlob(item.file, item.expected, proven, item.cached, item.reading);
    } else {
      decodeArriving(*entry);
    }
    item.read = true;
    // Read before finished runs, since that call may hand the item over to the lane.
    const bool goOn = !item.cached.bytes;
    finished(entry->item);
    if (!goOn) return;
  }
}

void RuleBlobReadAhead::decodeArriving(Entry& entry) {
  const RoutingRulesBinaryReader::Arrived arrived = [this, &entry](std::size_t end) {
    std::unique_lock lock(mutex_);
    // With 262144 bytes published and end at 300000, the decoder sleeps until a later piece passes
    // 300000. The end of reading wakes it too, so the count returned can be below end.
    changed_.wait(lock, [&] { return entry.early == Early::read || entry.arrived >= end; });
    return entry.arrived;
  };
  bool decode = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entry.early != Early::opening; });
    // A file already read is decoded only when proven; one still arriving is decoded before that
    // is known, and the result is judged below.
    decode = entry.early == Early::arriving || entry.proven;
  }
  BlobReading reading;
  if (decode) {
    try {
      reading.lists = RoutingRulesBinaryReader::decodeArriving(entry.file.extent(), arrived);
    } catch (...) {
      reading.decodeFailed = true;
    }
  }
  // The lists count only once the whole file turned out to be the proven one.
  {
    std::unique_lock lock(mutex_);
    // Needed even when the decode failed or was skipped: until early is read, the reader still
    // uses the entry's file and cached.
    changed_.wait(lock, [&] { return entry.early == Early::read; });
  }
  Item& item = *entry.item;
  item.cached = std::move(entry.cached);
  if (entry.proven) item.reading = std::move(reading);
  entry.file.release();
}

void RuleBlobReadAhead::readFiles(const ProvenBlobDigests& proven) {
  // With 4 workers and 10 entries end is 8: the groups are [0, 4) and [4, 8), and the last two
  // entries are left to the workers.
  const std::size_t end = std::min(entries_.size(), 2 * workers_);
  for (std::size_t first = 0; first < end; first += workers_) {
    {
      std::lock_guard lock(mutex_);
      // Checked only between groups: a worker in decodeArriving waits for read without looking at
      // cancelled_, so a group once begun has to be finished.
      if (cancelled_) return;
    }
    readGroup(first, std::min(first + workers_, end), proven);
  }
}

// A piece of each file in turn, so every worker of the group has bytes to decode soon.
void RuleBlobReadAhead::readGroup(std::size_t first, std::size_t end, const ProvenBlobDigests& proven) {
  std::vector<Entry*> reading;
  for (std::size_t i = first; i < end; ++i) {
    Entry& entry = *entries_[i];
    {
      std::lock_guard lock(mutex_);
      if (entry.early != Early::open) continue;  // a worker's already
      entry.early = Early::opening;
    }
    if (entry.file.open(entry.item->file, entry.item->expected, proven, entry.cached)) {
      reading.push_back(&entry);
      // Its first piece at once: its worker may be waiting.
      publish(entry, Early::arriving, entry.file.readSome(kPieceBytes));
    } else {
      publish(entry, Early::read, 0);
    }
  }
  while (!reading.empty()) {
    for (auto it = reading.begin(); it != reading.end();) {
      Entry& entry = **it;
      const std::size_t there = entry.file.readSome(kPieceBytes);
      if (!entry.file.ended()) {
        publish(entry, Early::arriving, there);
        ++it;
        continue;
      }
      // provenAfterRead is an argument, so it runs before the state changes. Once read is
      // published the worker may move cached and release the file, and the reader must not touch
      // the entry again.
      publish(entry, Early::read, there, entry.file.provenAfterRead(entry.cached));
      it = reading.erase(it);
    }
  }
}

void RuleBlobReadAhead::publish(Entry& entry, Early early, std::size_t arrived, bool proven) {
  {
    // One lock for all three, so a worker that sees read also sees the final proven.
    std::lock_guard lock(mutex_);
    entry.early = early;
    entry.arrived = arrived;
    entry.proven = proven;
  }
  changed_.notify_all();
}

void RuleBlobReadAhead::workerEnded() {
  if (++ended_ < workers_) return;
  std::size_t from = 0;
  {
    std::lock_guard lock(mutex_);
    from = next_;
    next_ = entries_.size();
    cancelled_ = true;  // nobody would decode what the reader reads next
  }
  changed_.notify_all();
  completeUnread(from);
}

void RuleBlobReadAhead::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
  untaken_.clear();
}

// The files no worker took: their lanes read them as if nothing had been read ahead.
void RuleBlobReadAhead::completeUnread(std::size_t from) {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    Item& item = *entries_[i]->item;
    if (!item.done.isCompleted()) item.done.complete();
  }
}

}  // namespace kq
