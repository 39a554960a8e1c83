#pragma once
// One personal subscription source: a subscription URL or pasted share-link text, with what its
// last fetch recorded and the chain exit chosen from it. Stored as a JSON object whose keys keep a
// fixed order; date-times are ISO-8601 local time without a zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct UserSubscriptionSource {
  // Microseconds, so the far years a stored text may name still fit.
  using Time = std::chrono::sys_time<std::chrono::microseconds>;

  std::string id;
  std::string url;
  std::string name;
  Time addedAt{};
  std::optional<Time> lastUpdatedAt;
  int nodeCount = 0;
  std::optional<std::string> chainExitNodeKey;
  std::optional<std::string> chainExitNodeName;

  // "chain-" and the microseconds since the epoch of `now`.
  static std::string chainSourceId(Time now);

  // "id", "url", "name", "addedAt", "lastUpdatedAt" (null when unset), "nodeCount", then the two
  // exit keys only when set.
  nlohmann::ordered_json toJson() const;
  // Throws FormatException naming the field that is missing or of the wrong type; the message
  // never carries a value (URLs may hold tokens).
  static UserSubscriptionSource fromJson(const nlohmann::ordered_json& map);

  // The tags that identify this entry in the secure store's removal notes.
  std::vector<std::string> entryTags() const;
  bool hasChainExit() const { return chainExitNodeKey && !chainExitNodeKey->empty(); }
  std::int64_t addedAtMs() const;
};

// "2026-01-01T09:30:00.000", with three more digits only when the microseconds are not zero;
// years outside 0..9999 as a sign and six digits.
std::string formatLocalDateTime(UserSubscriptionSource::Time time);
// ISO-8601: a date, optionally "T" or " " and a time (minutes, seconds and a fraction optional),
// local unless followed by "Z" or an offset. None for anything else, including impossible dates.
std::optional<UserSubscriptionSource::Time> parseIsoDateTime(std::string_view text);

}  // namespace kq
