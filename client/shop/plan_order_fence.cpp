/*
 * Each operation is a read-modify-write of one stored document under a single lock: load it, merge
 * in backed-up records that are neither present nor settled, then check or change the record of
 * its scope. A purchase starts with arm, may add the panel's id through recordOrderId and ends
 * with settle. The attempt id made by arm proves in the later calls that the caller still owns the
 * fence. No records are kept between calls, so storage decides what is fenced.
 */
#include "client/shop/plan_order_fence.h"

#include <algorithm>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Event details are built outside coroutines: g++ 12 mishandles brace-initialised lists in their
// frames (the value arrives empty).
Json oneField(const char* name, Json value) {
  Json out = Json::object();
  out[name] = std::move(value);
  return out;
}

struct MergeSource {
  ParsedFenceBackup parsed;
  RestorableBackup* backup = nullptr;
  int added = 0;
};

}  // namespace

PlanOrderFence& PlanOrderFence::instance() {
  static SecurePlanOrderFenceStorage storage(SecureStorage::instance());
  static PlanOrderFence* fence = new PlanOrderFence(storage, Clock::system());
  return *fence;
}

std::int64_t PlanOrderFence::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

// Absent means no fences. A document that cannot be decrypted or parsed is replaced by an empty
// map only after quarantine succeeds; otherwise it is read again, and after three attempts the
// operation fails rather than forget a fence.
QCoro::Task<PlanOrderFence::Records> PlanOrderFence::loadRecords() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const FenceDocumentRead read = co_await storage_.readDocument();
    if (read.state == StoredValueState::absent) co_return Records{};
    std::string reason = "decrypt_failed";
    if (read.state == StoredValueState::value) {
      FenceDocumentRecords parsed = parseFenceDocument(read.document);
      // Records are tried before the version, so a version 2 document whose entries all read is
      // used. One that does not read throws before quarantine and stays in place.
      if (parsed.records) co_return std::move(*parsed.records);
      if (parsed.newerSchema) throw FormatException("plan order fence document of a newer schema");
      reason = "invalid_document";
    }
    if (co_await storage_.quarantine(reason)) {
      co_await storage_.recordEvent("plan_fence_lost", oneField("reason", reason));
      co_return Records{};
    }
  }
  throw StateError("plan order fence backup failed");
}

QCoro::Task<void> PlanOrderFence::mergeRestore(Records& records) {
  std::vector<RestorableBackup> backups;
  FenceSettledAt settledAt;
  std::exception_ptr lookupError;
  try {
    backups = co_await storage_.listBackups();
    if (backups.empty()) co_return;
    settledAt = co_await storage_.settledAtLookup();
  } catch (...) {
    lookupError = std::current_exception();
  }
  if (lookupError) {
    appLog("[PlanOrderFence] Backup lookup failed: " + describe(lookupError));
    co_return;
  }
  // A settle mark covers fences created at or before it: with a mark of 5000, a record of 5000
  // stays gone and one of 5001 may return. Without a mark nothing counts as settled.
  auto settled = [&](const std::string& key, const PlanOrderFenceRecord& r) {
    const auto at = settledAt ? settledAt(key) : std::nullopt;
    return at && r.createdAtUnixMs <= *at;
  };

  // Candidates point at elements of this vector, so it is filled completely first; growing it
  // later would leave them dangling.
  std::vector<MergeSource> parsed;
  for (auto& backup : backups) {
    std::optional<ParsedFenceBackup> read = parseFenceBackup(backup.text);
    if (read) parsed.push_back(MergeSource{std::move(*read), &backup, 0});
  }
  struct Candidate {
    std::string key;
    const PlanOrderFenceRecord* record;
    MergeSource* from;
  };
  std::map<std::string, Candidate> candidates;
  for (auto& backup : parsed) {
    for (const auto& [key, record] : backup.parsed.records) {
      // The live document wins over a backup, even one with a newer record.
      if (records.count(key) || settled(key, record)) continue;
      auto it = candidates.find(key);
      if (it == candidates.end())
        candidates.emplace(key, Candidate{key, &record, &backup});
      else if (record.createdAtUnixMs > it->second.record->createdAtUnixMs)
        it->second = Candidate{key, &record, &backup};
    }
  }
  std::vector<Candidate> ordered;
  for (auto& [key, c] : candidates) ordered.push_back(c);
  // Newest first, so the limit cuts off the oldest: with 254 live records and five candidates, the
  // two newest get in.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Candidate& a, const Candidate& b) {
    return a.record->createdAtUnixMs > b.record->createdAtUnixMs;
  });
  int added = 0;
  for (const auto& c : ordered) {
    if (records.size() >= kMaxFenceRecords) break;
    records.emplace(c.key, *c.record);
    ++c.from->added;
    ++added;
  }

  // The merged map is stored before any backup is consumed, or a kill in between could lose
  // fences. If the write fails, the backups stay and the caller still sees the merged records.
  if (added > 0) {
    std::exception_ptr writeError;
    try {
      co_await saveRecords(records);
    } catch (...) {
      writeError = std::current_exception();
    }
    if (writeError) {
      appLog("[PlanOrderFence] Merge-restore write failed: " + describe(writeError));
      co_return;
    }
  }

  for (auto& backup : parsed) {
    if (!backup.parsed.complete) continue;
    // A backup may go once each of its records is settled or has its key in the map, perhaps from
    // a newer copy. One with a record left out by the limit stays, so that record can return when
    // there is room.
    const bool accounted = std::all_of(backup.parsed.records.begin(), backup.parsed.records.end(), [&](const auto& entry) {
      return records.count(entry.first) || settled(entry.first, entry.second);
    });
    if (!accounted) continue;
    std::exception_ptr consumeError;
    bool consumed = false;
    try {
      consumed = co_await backup.backup->restore();
      if (consumed) co_await storage_.recordEvent("plan_fence_merged", oneField("merged", backup.added));
    } catch (...) {
      consumeError = std::current_exception();
    }
    if (consumeError) appLog("[PlanOrderFence] Merge-restore consume failed: " + describe(consumeError));
  }
}

// The caller must hold lock_ until its own save is done, since another operation could otherwise
// run during the awaits and be overwritten.
QCoro::Task<PlanOrderFence::Records> PlanOrderFence::loadAndMerge() {
  Records records = co_await loadRecords();
  co_await mergeRestore(records);
  co_return records;
}

QCoro::Task<void> PlanOrderFence::saveRecords(const Records& records) {
  if (records.empty()) {
    co_await storage_.deleteDocument();
    co_return;
  }
  co_await storage_.writeDocument(fenceDocument(records));
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::arm(std::string airportScope, std::string accountScope,
                                                      std::string couponCode, std::string period,
                                                      std::int64_t planId) {
  const std::string key = planOrderScopeKey(airportScope, accountScope, planId);
  PlanOrderFenceRecord record;
  record.period = requireFenceText(period, "period", 64);
  record.couponCode = requireCouponCode(couponCode);
  record.attemptId = newPlanOrderAttemptId();
  record.createdAtUnixMs = nowMs();
  auto guard = co_await lock_.lock();
  Records records = co_await loadAndMerge();
  if (auto it = records.find(key); it != records.end()) throw PlanOrderFenceActiveException(it->second.toJson());
  // Checked after the scope, so at 256 records a fenced scope still reports its own fence.
  if (records.size() >= kMaxFenceRecords) throw StateError("too many unresolved plan order submissions");
  records.emplace(key, record);
  // The write is awaited before the attempt id is handed out, so no order goes out under an id
  // without a stored fence.
  co_await saveRecords(records);
  co_return record;
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::recordOrderId(std::string airportScope, std::string accountScope,
                                                                std::string attemptId, std::string orderId,
                                                                std::int64_t planId) {
  const std::string key = planOrderScopeKey(airportScope, accountScope, planId);
  const std::string id = requireFenceText(orderId, "order id", 512);
  auto guard = co_await lock_.lock();
  Records records = co_await loadAndMerge();
  auto it = records.find(key);
  // A missing fence is stale here too, whereas settle returns false for it.
  if (it == records.end() || it->second.attemptId != attemptId) throw PlanOrderFenceStaleException();
  it->second = it->second.withOrderId(id);
  const PlanOrderFenceRecord updated = it->second;
  co_await saveRecords(records);
  co_return updated;
}

QCoro::Task<bool> PlanOrderFence::settle(std::string airportScope, std::string accountScope, std::string attemptId,
                                         std::int64_t planId) {
  const std::string key = planOrderScopeKey(airportScope, accountScope, planId);
  auto guard = co_await lock_.lock();
  Records records = co_await loadAndMerge();
  auto it = records.find(key);
  if (it == records.end()) co_return false;
  if (it->second.attemptId != attemptId) throw PlanOrderFenceStaleException();
  // The mark is stored before the record goes. Killed in between, the fence can be settled again;
  // in the other order a backup could bring it back. The maximum covers a clock set back: created
  // at 5000 and settled at 4000, the mark is 5000 and still covers the record.
  co_await storage_.markSettled(key, std::max(nowMs(), it->second.createdAtUnixMs));
  records.erase(it);
  co_await saveRecords(records);
  co_return true;
}

QCoro::Task<std::optional<PlanOrderFenceRecord>> PlanOrderFence::lookup(std::string airportScope,
                                                                         std::string accountScope,
                                                                         std::int64_t planId) {
  const std::string key = planOrderScopeKey(airportScope, accountScope, planId);
  auto guard = co_await lock_.lock();
  // Even a lookup can write, because the merge saves restored records and consumes backups.
  Records records = co_await loadAndMerge();
  auto it = records.find(key);
  if (it == records.end()) co_return std::nullopt;
  co_return std::optional<PlanOrderFenceRecord>(it->second);
}

QCoro::Task<void> PlanOrderFence::backgroundMergeRestore() {
  std::exception_ptr error;
  try {
    co_await storage_.waitUntilReady();
    auto guard = co_await lock_.lock();
    const FenceDocumentRead read = co_await storage_.readDocument();
    // Unreadable and invalid documents are left alone here, because merging into an empty map
    // would overwrite them. An absent one does start from an empty map.
    if (read.state == StoredValueState::unreadable) co_return;
    Records records;
    if (read.state == StoredValueState::value) {
      FenceDocumentRecords parsed = parseFenceDocument(read.document);
      if (!parsed.records) co_return;
      records = std::move(*parsed.records);
    }
    co_await mergeRestore(records);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) appLog("[PlanOrderFence] Background merge-restore skipped: " + describe(error));
}

}  // namespace kq
