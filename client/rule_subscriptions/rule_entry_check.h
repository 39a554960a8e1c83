#pragma once
// Whether the panel can take a rule entry this machine can use, and in which form. The panel keeps
// subscriptions as line-oriented text that treats some characters as comments or section titles
// and has its own length limits; entries it cannot take stay on this machine. The messages are
// shown to the user as they stand.
#include <optional>
#include <string>
#include <string_view>

namespace kq {

// Exactly one of the two is set.
struct RuleEntryPanelCheck {
  std::optional<std::string> panelForm;
  std::optional<std::string> message;
};
struct RuleEntryHostCheck {
  std::optional<std::string> value;
  std::optional<std::string> message;
};

// `normalised` is the local parser's value for the entry (or the raw host where there is none).
RuleEntryPanelCheck checkRuleEntryForPanel(std::string_view normalised, std::string_view rawHost);
// The line-level refusals (comment and title characters, empty, control characters, 512 bytes).
std::optional<std::string> checkRuleLineForPanel(std::string_view rawHost);
// The per-form checks and the panel form of a normalised value.
RuleEntryHostCheck normalizeRuleEntryHost(std::string_view value);
// The de-duplication key: the parser's value (or the trimmed host), lower-cased unless a regexp.
std::string ruleEntryKey(std::string_view host);
// The same key, without a parse or a copy for a text that is its own key (isOwnPanelForm), as most
// stored rules are; any other text's key is made in `scratch`. The view lasts while both do.
std::string_view ruleEntryKeyView(std::string_view host, std::string& scratch);
// The same key of a value the parser has already read (its values read back unchanged), without
// reading it a second time.
std::string ruleEntryKeyOfParsed(std::string_view value);

// True for a parser's value that is its own key and that the panel takes as it stands: a "domain:"
// or "full:" host of lower-case ASCII letters, digits, "-", "_" and dots that passes the panel's
// checks. Most file lines are such; the file parser then builds neither a key nor a panel form.
bool isOwnPanelForm(std::string_view value);

// Trim, strip leading and trailing double quotes, then single quotes, trim again.
std::string stripRuleQuotes(std::string_view text);
// Only A-Z fold.
std::string asciiLower(std::string_view text);

}  // namespace kq
