#pragma once
// A local rule file becomes rule entries, each with an action, with an account of every line not
// taken and why. The screens show that account before anything changes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/rule_subscriptions/rule_entry.h"
#include "client/rule_subscriptions/rule_file_entries.h"
#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq {

struct RuleFileImportResult {
  RuleFileEntries entries;             // one per identity key, in file order
  std::vector<std::uint32_t> uploadable;  // rising positions in `entries`, one per panel form
  std::vector<std::string> rejectedLines;
  std::vector<std::string> serverRejectedLines;
  std::int64_t localOnlyCount = 0;
  std::vector<std::string> localOnlySamples;
  std::int64_t skippedLines = 0;
  std::vector<std::string> skippedDirectiveSamples;
  std::int64_t duplicateLines = 0;
  std::vector<std::string> conflictingLines;
  std::int64_t serverFoldedCount = 0;
  std::vector<std::string> serverFoldedConflicts;

  bool operator==(const RuleFileImportResult&) const = default;

  nlohmann::ordered_json toWorkerMap() const;
  // FormatException "Invalid rule file worker entries" and the worker map errors; a missing or
  // non-integer counter fails too, and so do uploadable entries that are not the entries' own in order.
  static RuleFileImportResult fromWorkerMap(const nlohmann::ordered_json& value);
  // What a file without entries shows.
  std::string emptyImportMessage() const;
};

inline constexpr std::size_t kRuleFileMaxBytes = 5242880;
inline constexpr std::size_t kRuleFileInlineLimit = 131072;
inline constexpr std::size_t kRuleFileMaxEntries = 200000;

// Synchronous, on the calling thread.
RuleFileImportResult parseRuleFileText(std::string_view text, RuleEntryAction defaultAction);
// Strict UTF-8; above 131,072 bytes on "rule-file-decode-parse".
QCoro::Task<RuleFileImportResult> parseRuleFileBytes(RuleWorkRunner& runner, std::string bytes,
                                                     RuleEntryAction defaultAction);
// Above 131,072 UTF-16 units on "rule-file-parse".
QCoro::Task<RuleFileImportResult> parseRuleFileContent(RuleWorkRunner& runner, std::string text,
                                                       RuleEntryAction defaultAction);

// "（<prefix>如：a、b、c 等）"; empty for no items.
std::string sampleListText(const std::vector<std::string>& items, std::string_view prefix = {});

}  // namespace kq
