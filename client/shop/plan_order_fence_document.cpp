/*
 * Converts between the stored JSON and the map of fences, with a strict reader for the live
 * document and a lenient one for backups. Both check the version first and leave each entry to
 * PlanOrderFenceRecord::fromJson. The strict reader returns all records or none, while the lenient
 * one skips bad entries and reports whether the copy may be consumed.
 */
#include "client/shop/plan_order_fence_document.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// 1 for the current schema, a greater integer for a newer one, none otherwise.
std::optional<std::int64_t> documentVersion(const Json& document) {
  auto it = document.find("version");
  if (it == document.end() || !it->is_number_integer()) return std::nullopt;
  // Decoded text gives unsigned numbers; one beyond the signed range is newer still.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 2;
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 1) return std::nullopt;
  return v;
}

}  // namespace

FenceDocumentRecords parseFenceDocument(const Json& document) {
  FenceDocumentRecords out;
  if (!document.is_object()) return out;
  const auto version = documentVersion(document);
  if (!version) return out;
  // Set before the records are read, so the caller can tell a newer document that does not read
  // from a damaged one.
  out.newerSchema = *version > 1;
  auto it = document.find("records");
  if (it == document.end() || !it->is_object() || it->size() > kMaxFenceRecords) return out;
  FenceRecords records;
  for (const auto& [key, value] : it->items()) {
    if (!isFenceScopeKey(key)) return out;
    try {
      records.emplace(key, PlanOrderFenceRecord::fromJson(value));
    } catch (const FormatException&) {
      return out;
    }
  }
  out.records = std::move(records);
  return out;
}

std::optional<ParsedFenceBackup> parseFenceBackup(const std::string& text) {
  Json decoded;
  try {
    decoded = decodeJson(text);
  } catch (const FormatException&) {
    return std::nullopt;
  }
  if (!decoded.is_object()) return std::nullopt;
  const auto version = documentVersion(decoded);
  if (!version) return std::nullopt;
  auto it = decoded.find("records");
  const bool hasRecords = it != decoded.end() && it->is_object();
  // A newer copy without a records object is not understood and is left alone. A version 1 copy
  // without one counts as complete and empty.
  if (*version > 1 && !hasRecords) return std::nullopt;
  ParsedFenceBackup parsed;
  if (!hasRecords) return parsed;
  int skipped = 0;
  for (const auto& [key, value] : it->items()) {
    if (!isFenceScopeKey(key)) {
      ++skipped;
      continue;
    }
    try {
      parsed.records.emplace(key, PlanOrderFenceRecord::fromJson(value));
    } catch (const FormatException&) {
      ++skipped;
    }
  }
  // With one bad entry out of three, both versions give back two records, but only the version 1
  // copy is complete and may be consumed.
  parsed.complete = !(*version > 1 && skipped > 0);
  return parsed;
}

Json fenceDocument(const FenceRecords& records) {
  Json map = Json::object();
  for (const auto& [key, record] : records) map[key] = record.toJson();
  return Json{{"version", 1}, {"records", std::move(map)}};
}

}  // namespace kq
