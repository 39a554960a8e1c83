// libFuzzer target: a rule file's bytes. Strict UTF-8 or refused; a parsed file keeps one entry per
// identity key, uploads a subset of it, and survives its worker map unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_file_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kq::isValidUtf8(text)) return 0;
  kq::RuleFileImportResult result;
  try {
    result = kq::parseRuleFileText(text, kq::RuleEntryAction::proxy);
  } catch (const kq::FormatException&) {
    return 0;
  }
  // A text taken as its own key has the key the parser gives it.
  std::string scratch;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (kq::ruleEntryKeyView(line, scratch) != kq::ruleEntryKey(line)) __builtin_trap();
    start = end + 1;
  }
  std::unordered_set<std::string> keys;
  for (const kq::RuleEntry& e : result.entries) {
    const std::string key = kq::ruleEntryKey(e.host());
    // The parser's values read back unchanged, so the key needs no second reading.
    if (key != kq::ruleEntryKeyOfParsed(e.host())) __builtin_trap();
    if (!keys.insert(key).second) __builtin_trap();
    // The parser's shortcut: such a value is its own key and its own panel form.
    if (kq::isOwnPanelForm(e.host()) &&
        (key != e.host() || kq::checkRuleEntryForPanel(e.host(), e.host()).panelForm != e.host()))
      __builtin_trap();
  }
  // Uploadable entries are some of the entries, each once, in file order.
  for (std::size_t i = 0; i < result.uploadable.size(); ++i) {
    if (result.uploadable[i] >= result.entries.size() || (i > 0 && result.uploadable[i] <= result.uploadable[i - 1]))
      __builtin_trap();
  }
  if (result.localOnlySamples.size() > 5 || result.skippedDirectiveSamples.size() > 5) __builtin_trap();
  if (kq::RuleFileImportResult::fromWorkerMap(result.toWorkerMap()) != result) __builtin_trap();
  return 0;
}
