/*
 * Stands in for the fence storage by keeping the document in one read result, which writes,
 * deletes and quarantines replace. Tests seed the public fields first and afterwards read the
 * counters and logs that the methods leave there. Nothing here suspends, so each operation is
 * finished when its call returns.
 */
#pragma once
// The order fences' document and its backups in memory, with the failures a test asks for.
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/shop/plan_order_fence_storage.h"

namespace kq::test {

using Json = nlohmann::ordered_json;

class MemoryFenceStorage : public PlanOrderFenceStorage {
 public:
  FenceDocumentRead stored;
  std::vector<std::string> backupTexts;
  // Indexes into backupTexts, so texts may be appended during a test but not removed or reordered.
  std::vector<int> consumed;
  std::map<std::string, std::int64_t> settledAt;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> quarantined;
  std::deque<bool> quarantineAnswers;
  int reads = 0, writes = 0, deletes = 0;
  bool failWrites = false;

  void store(Json document) { stored = {StoredValueState::value, std::move(document)}; }
  Json records() const { return stored.state == StoredValueState::value ? stored.document["records"] : Json(); }

  QCoro::Task<FenceDocumentRead> readDocument() override {
    ++reads;
    co_return FenceDocumentRead(stored);  // a copy: g++ 12 moves from a member named in co_return
  }
  QCoro::Task<void> writeDocument(Json document) override {
    // Throws before anything changes: the previous document stays and the write is not counted.
    if (failWrites) throw FileSystemException("disk full");
    ++writes;
    store(std::move(document));
    co_return;
  }
  QCoro::Task<void> deleteDocument() override {
    ++deletes;
    stored = {};
    co_return;
  }
  QCoro::Task<void> waitUntilReady() override { co_return; }
  QCoro::Task<std::vector<RestorableBackup>> listBackups() override {
    std::vector<RestorableBackup> out;
    for (std::size_t i = 0; i < backupTexts.size(); ++i) {
      if (std::find(consumed.begin(), consumed.end(), static_cast<int>(i)) != consumed.end()) continue;
      // Listing consumes nothing; a backup disappears from later lists only once its callback has
      // run. The callback holds `this`, so the storage must outlive the list.
      out.push_back({backupTexts[i], [this, i]() -> QCoro::Task<bool> {
                       consumed.push_back(static_cast<int>(i));
                       co_return true;
                     }});
    }
    co_return out;
  }
  QCoro::Task<FenceSettledAt> settledAtLookup() override {
    // The returned function owns this copy, so marks set after the lookup was obtained are not
    // seen through it.
    auto marks = settledAt;
    co_return [marks](const std::string& key) -> std::optional<std::int64_t> {
      auto it = marks.find(key);
      if (it == marks.end()) return std::nullopt;
      return it->second;
    };
  }
  QCoro::Task<void> markSettled(std::string scopeKey, std::int64_t atMs) override {
    settledAt[scopeKey] = atMs;
    co_return;
  }
  QCoro::Task<bool> quarantine(std::string reason) override {
    quarantined.push_back(reason);
    // Answers are used up front to back, and an empty queue means success. After a false the
    // document stays in place, though the reason has been logged.
    const bool ok = quarantineAnswers.empty() ? true : quarantineAnswers.front();
    if (!quarantineAnswers.empty()) quarantineAnswers.pop_front();
    if (ok) stored = {};
    co_return ok;
  }
  QCoro::Task<void> recordEvent(std::string name, Json details) override {
    events.emplace_back(std::move(name), std::move(details));
    co_return;
  }
};

}  // namespace kq::test
