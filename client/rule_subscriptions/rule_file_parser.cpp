#include "client/rule_subscriptions/rule_file_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/routing_inputs.h"
#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_key_index.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kSampleLimit = 5;
constexpr std::size_t kClipUnits = 160;

[[noreturn]] void tooLarge() { throw FormatException("Rule file exceeds the 5 MiB local limit"); }

std::string clipped(std::string_view line) {
  if (utf16Length(line) <= kClipUnits) return std::string(line);
  return truncateUtf16(line, kClipUnits - 3) + "...";
}

void sample(std::vector<std::string>& list, std::string text) {
  if (list.size() < kSampleLimit) list.push_back(std::move(text));
}

// trimBlank, without decoding a line whose ends are plain ASCII (no blank is).
std::string_view trimmedLine(std::string_view text) {
  const auto plain = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return trimBlank(text);
}

// The line without its list dash and quotes; a single-quoted item's doubled quotes are undone
// into `scratch`, every other line is a view into the file.
std::string_view unwrapListItem(std::string_view line, std::string& scratch) {
  std::string_view text = trimmedLine(line);
  if (text == "payload:" || text == "rules:") return {};
  if (text.starts_with('-')) text = trimmedLine(text.substr(1));
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"'))) {
    const bool single = text.front() == '\'';
    text = trimmedLine(text.substr(1, text.size() - 2));
    if (single && text.find("''") != std::string_view::npos) {
      scratch.clear();
      for (std::size_t i = 0; i < text.size(); ++i) {
        scratch.push_back(text[i]);
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
      }
      return scratch;
    }
  }
  return text;
}

std::optional<RuleEntryAction> parseAction(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return std::nullopt;
  constexpr std::size_t kLongestWord = 10;  // "NO-RESOLVE"
  std::size_t end = text.size();
  for (;;) {
    const std::size_t comma = text.rfind(',', end == 0 ? 0 : end - 1);
    const std::size_t start = comma == std::string_view::npos || comma >= end ? 0 : comma + 1;
    const std::string_view field = trimmedLine(text.substr(start, end - start));
    if (field.size() > kLongestWord) return std::nullopt;
    const std::string word = toUpperAscii(field);
    if (word == "DIRECT") return RuleEntryAction::direct;
    if (word == "PROXY") return RuleEntryAction::proxy;
    if (word == "REJECT" || word == "BLOCK") return RuleEntryAction::block;
    if (word != "NO-RESOLVE" || start == 0) return std::nullopt;
    end = start - 1;
  }
}

// Entries go straight into the result; the index holds each entry's position, so an entry is built
// once and the result needs no second pass.
class RuleFileImport {
 public:
  explicit RuleFileImport(RuleEntryAction defaultAction) : defaultAction_(defaultAction), counters_("file") {}

  void parseContent(std::string_view text) {
    // A text has no more UTF-16 units than bytes: only a long one needs counting.
    if (text.size() > kRuleFileMaxBytes && utf16Length(text) > kRuleFileMaxBytes) tooLarge();
    reserveFor(text.size());
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = text.find('\n', start);
      std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
      if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      parseLine(line);
      if (newline == std::string_view::npos) break;
      start = newline + 1;
    }
    while (waiting_ > 0) takeOldest();
  }

  RuleFileImportResult finish() { return std::move(result_); }

 private:
  // A parsed line on its way into the result. `line` views the file or `scratch`, which only this
  // line's unwrapping writes.
  struct Pending {
    std::string scratch;
    std::string_view line;
    std::string value;
    bool own = false;
    std::string folded;
    std::size_t keyHash = 0;
    RuleEntryPanelCheck check;
    RuleEntryAction action = RuleEntryAction::proxy;
    std::string_view key() const { return own ? std::string_view(value) : std::string_view(folded); }
  };

  // Room from the file's size, without a pass to count its lines: hardly an entry's line takes
  // fewer than four bytes with its break ("a.bc"), and the buffers grow past the room if need be.
  // One past the entry limit: the line that crosses it is the last one taken. The hosts are the
  // file's values, a few with a prefix added; room left unused is never touched.
  void reserveFor(std::size_t bytes) {
    const std::size_t most = std::min(bytes / 4 + 1, kRuleFileMaxEntries + 1);
    result_.entries.reserve(most, bytes + most * std::string_view("domain:").size());
    result_.uploadable.reserve(most);
    index_.reserve(most);
  }

  // A line's checks run while the lines before it wait for their keys' slots, so the wait for memory
  // overlaps the parse. Lists filled by the checks and lists filled at the slot keep their orders.
  void parseLine(std::string_view raw) {
    Pending& next = pending_[next_];
    const std::string_view line = unwrapListItem(raw, next.scratch);
    if (line.empty() || line.starts_with('#') || line.starts_with(';') || line.starts_with("//")) {
      ++result_.skippedLines;
      return;
    }
    const std::int64_t directives = counters_.skippedDirective;
    // Into the ring's own string: its room is reused, so a line's value allocates nothing.
    if (!RoutingRulesParse::parseRuleTextInto(line, counters_, next.value)) {
      if (counters_.skippedDirective > directives) {
        ++result_.skippedLines;
        sample(result_.skippedDirectiveSamples, clipped(line));
      } else {
        result_.rejectedLines.push_back(clipped(line));
      }
      return;
    }
    // Most values are their own key and panel form: then nothing is built and one lookup serves
    // both roles.
    next.line = line;
    next.own = isOwnPanelForm(next.value);
    if (!next.own) next.folded = ruleEntryKeyOfParsed(next.value);
    next.keyHash = index_.prepare(next.key());
    next.check = next.own ? RuleEntryPanelCheck{} : checkRuleEntryForPanel(next.value, next.value);
    next.action = parseAction(line).value_or(defaultAction_);
    next_ = (next_ + 1) % kAhead;
    // A full ring: the oldest line's slot is the next line's.
    if (++waiting_ == kAhead) takeOldest();
  }

  void takeOldest() {
    take(pending_[(next_ + kAhead - waiting_) % kAhead]);
    --waiting_;
  }

  void take(const Pending& line) {
    const std::string_view value = line.value;
    const std::string_view key = line.key();
    const auto entry = static_cast<std::uint32_t>(result_.entries.size());
    std::uint32_t keyText = 0;
    if (line.own) {
      const auto [id, added] = index_.insert(key, line.keyHash, kOwnText | entry, [this](std::uint32_t at) { return textOf(at); });
      if (added) {
        // The common line: its value is at once its key and its panel form, both new.
        addEntry(value, line.action);
        result_.uploadable.push_back(entry);
        return;
      }
      keyText = id;
    } else {
      keyText = textId(key, line.keyHash, key == value ? entry : kNone);
    }
    // A text seen so far only as a panel form is no entry's key yet.
    if (const std::uint32_t known = entryOf(keyText); known != kNone) {
      if (result_.entries.action(known) != line.action) {
        result_.conflictingLines.push_back(clipped(line.line));
      } else {
        ++result_.duplicateLines;
      }
      return;
    }
    // Added at once: the key's text may be the entry's host, which the next lookup reads back.
    texts_[keyText].entry = entry;
    addEntry(value, line.action);
    if (line.check.message) {
      ++result_.localOnlyCount;
      std::string text = clipped(line.line) + "（" + *line.check.message + "）";
      sample(result_.localOnlySamples, text);
      result_.serverRejectedLines.push_back(std::move(text));
      return;
    }
    const std::string_view panelForm = line.check.panelForm ? std::string_view(*line.check.panelForm) : key;
    const std::uint32_t panelText =
        line.own || panelForm == key ? keyText
                                     : textId(panelForm, index_.prepare(panelForm), panelForm == value ? entry : kNone);
    if (const std::uint32_t first = uploadOf(panelText); first == kNone) {
      texts_[panelText].upload = entry;
      result_.uploadable.push_back(entry);
    } else {
      ++result_.serverFoldedCount;
      const RuleEntryAction earlier = result_.entries.action(first);
      if (earlier != line.action && result_.serverFoldedConflicts.size() < kSampleLimit) {
        result_.serverFoldedConflicts.push_back(clipped(line.line) + "（云端会与 \"" +
                                                std::string(result_.entries.host(first)) +
                                                "\" 合并为同一条，动作以先出现的 RuleEntryAction." +
                                                std::string(enumName(earlier)) + " 为准）");
      }
    }
  }

  void addEntry(std::string_view host, RuleEntryAction action) {
    if (result_.entries.size() == kRuleFileMaxEntries) throw FormatException("Rule file exceeds the 200,000 entry limit");
    result_.entries.add(host, action);
  }

  // The id of a key or panel form other than a new own value; a new text starts with neither role
  // taken. A new text that is the host of entry `hostOf` is read from the result; any other is
  // kept here.
  std::uint32_t textId(std::string_view text, std::size_t hash, std::uint32_t hostOf) {
    const auto id = static_cast<std::uint32_t>(texts_.size());
    const auto found = index_.insert(text, hash, id, [this](std::uint32_t at) { return textOf(at); });
    if (found.second) {
      if (hostOf == kNone) {
        texts_.push_back({static_cast<std::uint32_t>(others_.size()), static_cast<std::uint32_t>(text.size()), false});
        others_.append(text);
      } else {
        texts_.push_back({hostOf, 0, true});
      }
    }
    return found.first;
  }

  std::string_view textOf(std::uint32_t id) const {
    if (id & kOwnText) return result_.entries.host(id & ~kOwnText);
    const Text& text = texts_[id];
    return text.isHost ? result_.entries.host(text.at) : std::string_view(others_).substr(text.at, text.length);
  }
  // An own value's text has both roles from the start, taken by its entry.
  std::uint32_t entryOf(std::uint32_t id) const { return id & kOwnText ? id & ~kOwnText : texts_[id].entry; }
  std::uint32_t uploadOf(std::uint32_t id) const { return id & kOwnText ? id & ~kOwnText : texts_[id].upload; }

  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The ids of texts that are a new own value's: the entry's position with this bit. Any other
  // text's id is its place in `texts_` (a file has far fewer than 2^31 lines).
  static constexpr std::uint32_t kOwnText = 1u << 31;
  // A key or panel form other than an own value: an entry's host (`at` is the entry) or a text of
  // `others_`. By role, the entry it is the key of and the first uploadable entry it is the panel
  // form of.
  struct Text {
    std::uint32_t at;
    std::uint32_t length;
    bool isHost;
    std::uint32_t entry = kNone;
    std::uint32_t upload = kNone;
  };

  RuleEntryAction defaultAction_;
  // Shared by the lines: only the growth of its skipped-directive count is read.
  RuleParseCounters counters_;
  // A ring: the line being checked and up to three before it waiting for their slots, enough to
  // cover the memory's wait.
  static constexpr std::size_t kAhead = 4;
  std::array<Pending, kAhead> pending_;
  std::size_t next_ = 0;
  std::size_t waiting_ = 0;
  // Keys and panel forms in one index, each text once (most entries' key is their panel form and
  // their host).
  RuleKeyIndex index_;
  std::vector<Text> texts_;
  std::string others_;
  RuleFileImportResult result_;
};

[[noreturn]] void invalidEntries() { throw FormatException("Invalid rule file worker entries"); }

Json entriesMap(const RuleFileEntries& entries, const std::vector<std::uint32_t>& positions) {
  Json list = Json::array();
  for (const std::uint32_t at : positions) list.push_back(entries[at].toJson());
  return list;
}

std::vector<std::uint32_t> allOf(const RuleFileEntries& entries) {
  std::vector<std::uint32_t> positions(entries.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
  return positions;
}

std::vector<RuleEntry> entriesFrom(const Json& value) {
  if (!value.is_array()) invalidEntries();
  std::vector<RuleEntry> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(RuleEntry::fromJson(decodeWorkerMap(item)));
  return out;
}

// The uploadable entries are some of the entries, in their order: each found after the one before.
std::vector<std::uint32_t> positionsIn(const RuleFileEntries& entries, const std::vector<RuleEntry>& uploadable) {
  std::vector<std::uint32_t> positions;
  positions.reserve(uploadable.size());
  std::size_t at = 0;
  for (const RuleEntry& entry : uploadable) {
    while (at < entries.size() && (entries.host(at) != entry.host() || entries.action(at) != entry.action())) ++at;
    if (at == entries.size()) invalidEntries();
    positions.push_back(static_cast<std::uint32_t>(at++));
  }
  return positions;
}

std::int64_t counter(const Json& map, std::string_view key) {
  const Json& value = valueAt(map, key);
  if (!value.is_number_integer()) throw FormatException("rule file worker counter \"" + std::string(key) + "\" is not an integer");
  return value.get<std::int64_t>();
}

std::string decodeStrict(std::string bytes) {
  if (!isValidUtf8(bytes)) throw FormatException("Rule file is not valid UTF-8");
  return bytes;
}

// The work moves into the worker as a copy; its map is built and read there too, so the UI thread
// only moves the typed result out (reading a 200,000-entry map stalled it for a quarter second).
QCoro::Task<RuleFileImportResult> parseOnWorker(RuleWorkRunner& runner, std::string name, Json request,
                                                bool bytes) {
  auto answer = std::make_shared<RuleFileImportResult>();
  auto work = [answer, bytes, request = std::move(request)] {
    const auto action = enumValues<RuleEntryAction>()[request.at("default_action").get<std::size_t>()];
    const std::string text = bytes ? decodeStrict(request.at("bytes").get<std::string>())
                                   : request.at("content").get<std::string>();
    *answer = RuleFileImportResult::fromWorkerMap(parseRuleFileText(text, action).toWorkerMap());
  };
  co_await runner.run(std::move(name), std::move(work));
  RuleFileImportResult result = std::move(*answer);
  co_return result;
}

}  // namespace

Json RuleFileImportResult::toWorkerMap() const {
  return Json{{"entries", entriesMap(entries, allOf(entries))},
              {"uploadable_entries", entriesMap(entries, uploadable)},
              {"rejected_lines", rejectedLines},
              {"server_rejected_lines", serverRejectedLines},
              {"local_only_count", localOnlyCount},
              {"local_only_samples", localOnlySamples},
              {"skipped_lines", skippedLines},
              {"skipped_directive_samples", skippedDirectiveSamples},
              {"duplicate_lines", duplicateLines},
              {"conflicting_lines", conflictingLines},
              {"server_folded_count", serverFoldedCount},
              {"server_folded_conflicts", serverFoldedConflicts}};
}

RuleFileImportResult RuleFileImportResult::fromWorkerMap(const Json& value) {
  const Json& map = decodeWorkerMap(value);
  RuleFileImportResult r;
  for (const RuleEntry& entry : entriesFrom(valueAt(map, "entries"))) r.entries.add(entry.host(), entry.action());
  r.uploadable = positionsIn(r.entries, entriesFrom(valueAt(map, "uploadable_entries")));
  r.rejectedLines = decodeWorkerStrings(valueAt(map, "rejected_lines"));
  r.serverRejectedLines = decodeWorkerStrings(valueAt(map, "server_rejected_lines"));
  r.localOnlyCount = counter(map, "local_only_count");
  r.localOnlySamples = decodeWorkerStrings(valueAt(map, "local_only_samples"));
  r.skippedLines = counter(map, "skipped_lines");
  r.skippedDirectiveSamples = decodeWorkerStrings(valueAt(map, "skipped_directive_samples"));
  r.duplicateLines = counter(map, "duplicate_lines");
  r.conflictingLines = decodeWorkerStrings(valueAt(map, "conflicting_lines"));
  r.serverFoldedCount = counter(map, "server_folded_count");
  r.serverFoldedConflicts = decodeWorkerStrings(valueAt(map, "server_folded_conflicts"));
  return r;
}

std::string sampleListText(const std::vector<std::string>& items, std::string_view prefix) {
  if (items.empty()) return {};
  std::string out = "（" + std::string(prefix) + "如：";
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) out += (i ? "、" : "") + items[i];
  if (items.size() >= 4) out += " 等";
  return out + "）";
}

std::string RuleFileImportResult::emptyImportMessage() const {
  return "文件中没有可导入的规则" + sampleListText(rejectedLines) +
         sampleListText(skippedDirectiveSamples, "含本机不支持的指令，") +
         sampleListText(serverRejectedLines, "含服务端不接受的规则，");
}

RuleFileImportResult parseRuleFileText(std::string_view text, RuleEntryAction defaultAction) {
  RuleFileImport import(defaultAction);
  import.parseContent(text);
  return import.finish();
}

QCoro::Task<RuleFileImportResult> parseRuleFileBytes(RuleWorkRunner& runner, std::string bytes,
                                                     RuleEntryAction defaultAction) {
  if (bytes.size() > kRuleFileMaxBytes) tooLarge();
  if (bytes.size() <= kRuleFileInlineLimit) co_return parseRuleFileText(decodeStrict(std::move(bytes)), defaultAction);
  Json request;
  request["bytes"] = std::move(bytes);
  request["default_action"] = enumPosition(defaultAction);
  co_return co_await parseOnWorker(runner, std::string("rule-file-decode-parse"), std::move(request), true);
}

QCoro::Task<RuleFileImportResult> parseRuleFileContent(RuleWorkRunner& runner, std::string text,
                                                       RuleEntryAction defaultAction) {
  const std::size_t units = utf16Length(text);
  if (units > kRuleFileMaxBytes) tooLarge();
  if (units <= kRuleFileInlineLimit) co_return parseRuleFileText(text, defaultAction);
  Json request;
  request["content"] = std::move(text);
  request["default_action"] = enumPosition(defaultAction);
  co_return co_await parseOnWorker(runner, std::string("rule-file-parse"), std::move(request), false);
}

}  // namespace kq
