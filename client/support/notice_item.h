#pragma once
// One operator announcement as the panel's "notice.list" gives it, and the service that loads
// them and remembers which ones the user has been shown ("notice_viewed_ids", only ever added to).
// Title and content are sanitised as they are read, so nothing downstream sees the raw text.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class PreferencesStore;

// An instant and whether it is shown in UTC (a text with a zone) or in local time.
struct NoticeTime {
  std::int64_t msSinceEpoch = 0;
  bool utc = false;
  bool operator==(const NoticeTime&) const = default;
};

// Seconds since 1970 from 1 to 253402300799 inclusive (local time); a text as ISO-8601, else as
// decimal seconds from 1 strictly below 253402300799; anything else none.
std::optional<NoticeTime> parseNoticeTime(const nlohmann::ordered_json& value);
// "2024-03-07" in the time's own zone; "" without a time.
std::string noticeDateText(const std::optional<NoticeTime>& time);

struct NoticeItem {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::optional<NoticeTime> createdAt;
  std::optional<NoticeTime> updatedAt;

  // Throws FormatException when "id" is neither an integer nor null.
  static NoticeItem fromJson(const nlohmann::ordered_json& map);
  bool operator==(const NoticeItem&) const = default;
};

// The reply data's "items" as maps of exactly "id", "title", "content", "created_at" and
// "updated_at" (the camel-case keys as fallbacks, absent as null). "items" that is not a list is
// no notices; an element that is not a map throws FormatException.
std::vector<nlohmann::ordered_json> noticeMapsOf(const nlohmann::ordered_json& data);

struct NoticeServiceParts {
  using Json = nlohmann::ordered_json;
  std::function<QCoro::Task<std::vector<Json>>()> listNotices;  // AuthApi::listNotices
  std::function<std::string(const std::string&)> sanitize;                  // default sanitizeNoticeText
  PreferencesStore* prefs = nullptr;
};

class NoticeService {
 public:
  static constexpr const char* kViewedKey = "notice_viewed_ids";

  explicit NoticeService(NoticeServiceParts parts);

  // The panel's notices in its order; failures propagate unchanged.
  QCoro::Task<std::vector<NoticeItem>> fetchNotices();
  const std::set<std::string>& viewedIds();
  bool isViewed(std::int64_t id);
  // Writes the whole set back only when the id is new to it.
  void markViewed(std::int64_t id);

 private:
  NoticeServiceParts parts_;
  std::optional<std::set<std::string>> viewed_;
};

}  // namespace kq
