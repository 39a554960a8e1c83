#pragma once
// The fence document as stored: {"version": 1, "records": {<scope key>: <record>}}, at most 256
// records. Readers take any greater version whose records read by version 1's rules; a document
// that does not read is given up as a whole. Backups of it are read leniently: the good records
// of a copy come back, and a newer copy with a bad entry is kept for a newer client.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/shop/plan_order_fence_record.h"

namespace kq {

inline constexpr std::size_t kMaxFenceRecords = 256;
using FenceRecords = std::map<std::string, PlanOrderFenceRecord>;

struct FenceDocumentRecords {
  std::optional<FenceRecords> records;  // none: invalid as a whole
  bool newerSchema = false;             // a version above 1
};
FenceDocumentRecords parseFenceDocument(const nlohmann::ordered_json& document);

struct ParsedFenceBackup {
  FenceRecords records;
  // False for a newer copy with an entry that did not read: it must not be consumed.
  bool complete = true;
};
// None when the text is not a fence document at all; failures other than its format pass on.
std::optional<ParsedFenceBackup> parseFenceBackup(const std::string& text);

nlohmann::ordered_json fenceDocument(const FenceRecords& records);

}  // namespace kq
