// libFuzzer target: a stored family's text and a panel answer (records, previews, default groups,
// metadata, normalisation plans, entry pages). Every row reads or fails with the
// application's format error, and what reads writes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_actions.h"
#include "client/rule_subscriptions/rule_entry_page.h"
#include "client/rule_subscriptions/rule_normalization.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscription.h"

namespace {

// T needs fromJson, toJson and a comparison. Values are compared, not texts, so the JSON written
// back may differ from the row it came from.
template <typename T>
void roundTrip(const nlohmann::ordered_json& row) {
  // Only FormatException is an accepted refusal; any other exception escapes and ends the run as a
  // crash.
  try {
    const T value = T::fromJson(row);
    if (T::fromJson(value.toJson()) != value) __builtin_trap();
  } catch (const kq::FormatException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json doc;
  try {
    doc = kq::decodeJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kq::FormatException&) {
    return 0;
  }
  // A lone object is wrapped into a list of one, so a single record and a stored family go through
  // the same loop.
  const nlohmann::ordered_json rows = doc.is_array() ? doc : nlohmann::ordered_json::array({doc});
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    // Each object is offered to the readers below whatever it was meant for, so each one also
    // meets maps shaped for the others.
    roundTrip<kq::RuleSubscription>(row);
    try {
      (void)kq::RuleSubscriptionPreview::fromJson(row);
    } catch (const kq::FormatException&) {
    }
    roundTrip<kq::RuleSubscriptionCreateOp>(row);
    roundTrip<kq::RuleSubscriptionMutationOp>(row);
    try {
      kq::DefaultRuleGroup::fromJson(row);
      kq::RuleMetadataResponse::fromJson(row);
    } catch (const kq::FormatException&) {
    }
    (void)kq::RuleNormalizationPlan::fromResponse(row, {"a", "b", "c"});
    try {
      // The entries of a page that reads go on into the overlay with nothing pending.
      const kq::RuleEntryPage page = kq::RuleEntryPage::fromJson(row);
      (void)kq::overlayRuleMutations({}, page.entries, false);
    } catch (const kq::FormatException&) {
    }
  }
  return 0;
}
