#pragma once
// What the detail page of one rule subscription shows of its record: the info rows, the note over
// the bucket tiles and the times. The page's own texts are Chinese in every language.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {

struct RuleInfoRowText {
  std::string key;  // the row's object name
  std::string label;
  std::string value;
  bool copyable = false;
  std::optional<std::string> copyValue;  // what the copy button copies when not the value
  bool operator==(const RuleInfoRowText&) const = default;
};

// The info card's rows in order, each only where the record has something to say.
std::vector<RuleInfoRowText> ruleDetailInfoRows(const RuleSubscription& record);
// The note above the tiles when the tiles count the panel's copy but more entries are in force here.
std::optional<std::string> ruleDetailBucketNote(const RuleSubscription& record);
// "—" below 1, else the local time as "2024-03-05 09:07".
std::string formatUnixSecondsLocal(std::int64_t seconds);

// The questions before a delete and a conversion.
std::string ruleDetailDeleteQuestion(const RuleSubscription& record);
std::string ruleDetailConvertQuestion(const RuleSubscription& record);

}  // namespace kq
