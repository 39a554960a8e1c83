#pragma once
// One of the user's rule subscriptions or one of the airport's default rule groups, as the panel
// sends it and as the store keeps it. A value: every change builds a new record.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/rule_subscription_enums.h"

namespace kq {

struct RuleSubscriptionCreateOp;

struct RuleActionBreakdown {
  std::int64_t direct = 0;
  std::int64_t proxy = 0;
  std::int64_t block = 0;
  std::int64_t unspecified = 0;

  std::int64_t total() const { return direct + proxy + block + unspecified; }
  bool operator==(const RuleActionBreakdown&) const = default;
};

// Trimmed and upper-cased wire name; "BLOCK" is reject; anything else direct.
RuleSubscriptionAction parseRuleSubscriptionAction(const nlohmann::ordered_json& value);
// Trimmed and lower-cased wire name; anything else unknown.
RuleSubscriptionFormat parseRuleSubscriptionFormat(const nlohmann::ordered_json& value);
// Absent or empty: upstream; the hyphenated and "default" aliases; anything else unknown.
RuleSubscriptionSource parseRuleSubscriptionSource(const nlohmann::ordered_json& value);
// A non-empty text trimmed; a map's message, else "error <code>"; anything else none.
std::optional<std::string> parseRuleSubscriptionLastError(const nlohmann::ordered_json& value);

struct RuleSubscription {
  std::string id;
  std::string url;
  std::string name;
  RuleSubscriptionAction defaultAction = RuleSubscriptionAction::direct;
  bool enabled = true;
  std::int64_t entryCount = 0;
  std::int64_t undeliverableEntries = 0;
  std::int64_t sizeBytes = 0;
  std::string sha256;
  std::string blobUrl;
  std::int64_t updatedAt = 0;
  std::optional<std::string> lastError;
  std::optional<std::string> blobFailureText;  // local only
  std::optional<std::int64_t> nextRefreshAt;
  bool truncated = false;
  std::int64_t priority = 0;
  RuleSubscriptionFormat format = RuleSubscriptionFormat::unknown;
  RuleActionBreakdown actionBreakdown;
  RuleSubscriptionSource source = RuleSubscriptionSource::upstream;
  std::optional<std::int64_t> forkedAt;
  std::optional<std::string> forkedFromSha;
  std::optional<std::string> defaultGroupId;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::optional<bool> editable;
  std::optional<bool> deletable;
  std::optional<bool> copyable;
  std::optional<bool> toggleable;
  std::optional<bool> quotaExempt;
  std::optional<std::int64_t> localEntryCount;  // local only
  std::optional<std::int64_t> localSizeBytes;   // local only

  bool operator==(const RuleSubscription&) const = default;

  // FormatException for a key of the wrong type: the caller drops such a row.
  static RuleSubscription fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;

  struct Changes {
    std::optional<std::string> id = std::nullopt;
    std::optional<bool> enabled = std::nullopt;
    std::optional<std::string> blobFailureText = std::nullopt;
    bool clearBlobFailureText = false;  // wins over a given text
    std::optional<std::int64_t> priority = std::nullopt;
    std::optional<RuleSubscriptionSource> source = std::nullopt;
    std::optional<bool> editable = std::nullopt;
    std::optional<bool> deletable = std::nullopt;
    std::optional<std::int64_t> localEntryCount = std::nullopt;
    std::optional<std::int64_t> localSizeBytes = std::nullopt;
  };
  RuleSubscription copyWith(Changes changes) const;

  // The record kept after the panel returned a fresh copy of a stored one.
  struct Overrides {
    std::optional<RuleSubscriptionAction> defaultAction = std::nullopt;
    std::optional<bool> enabled = std::nullopt;
    std::optional<std::int64_t> priority = std::nullopt;
  };
  static RuleSubscription mergeServerCopy(const RuleSubscription& stored, const RuleSubscription& incoming,
                                          Overrides overrides, RuleSubscriptionSource source, const std::string& id);

  // What a create-from-entries operation shows before the panel accepted it.
  static RuleSubscription fromCreateOp(const RuleSubscriptionCreateOp& op);
};

// The panel's parse of a rule source before it is added: what the user confirms.
struct RuleSubscriptionPreview {
  std::string previewId;  // empty when the panel gave none
  RuleSubscriptionFormat format = RuleSubscriptionFormat::unknown;
  std::int64_t totalEntries = 0;
  RuleActionBreakdown actionBreakdown;
  std::int64_t sizeBytes = 0;
  bool truncated = false;
  std::optional<RuleSubscriptionAction> recommendedDefaultAction;

  bool operator==(const RuleSubscriptionPreview&) const = default;
  // FormatException for a key of the wrong type.
  static RuleSubscriptionPreview fromJson(const nlohmann::ordered_json& map);
};

}  // namespace kq
