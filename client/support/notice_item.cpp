/*
 * Turns notice maps into NoticeItem values and keeps the set of ids the user has viewed.
 * noticeMapsOf cuts a reply down to maps with fixed keys, and NoticeItem::fromJson reads one such
 * map. NoticeService::fetchNotices awaits the maps from the injected listNotices call, reads each
 * one and then runs the sanitizer over title and content. An unreadable time becomes an empty
 * optional, while a bad id throws and ends the whole fetch. The viewed ids are loaded from the
 * preferences on first use and then kept in memory.
 */
#include "client/support/notice_item.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <charconv>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/values/value_readers.h"
#include "client/support/notice_sanitizer.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The last second of the year 9999.
constexpr std::int64_t kLastSecond = 253402300799;

NoticeTime fromSeconds(std::int64_t seconds) { return NoticeTime{seconds * 1000, false}; }

// ISO-8601 is tried first; only a text it refuses is read as decimal seconds. A zone or offset in
// the text sets utc, so "2024-03-07T10:00:00Z" is a UTC time and the same text without the Z a
// local one.
std::optional<NoticeTime> fromText(const std::string& text) {
  const QDateTime iso = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (iso.isValid()) return NoticeTime{iso.toMSecsSinceEpoch(), iso.timeSpec() != Qt::LocalTime};
  std::int64_t seconds = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seconds);
  // from_chars stops at the first non-digit, so at != end refuses "12abc", which would otherwise
  // be read as 12.
  if (error != std::errc() || at != end || seconds < 1 || seconds >= kLastSecond) return std::nullopt;
  return fromSeconds(seconds);
}

std::string textOrEmpty(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) return {};
  return toStringOrNull(*it).value_or(std::string());
}

// A null under the first key counts as absent, so the fallback is still tried. The result points
// into map or at the static null, so it must not outlive map.
const Json& firstPresent(const Json& map, const char* key, const char* fallback) {
  static const Json kNull;
  for (const char* name : {key, fallback}) {
    const auto it = map.find(name);
    if (it != map.end() && !it->is_null()) return *it;
  }
  return kNull;
}

}  // namespace

std::optional<NoticeTime> parseNoticeTime(const Json& value) {
  // is_number_integer also holds for unsigned values, so these are taken first and bounded before
  // the cast to signed.
  if (value.is_number_unsigned()) {
    const auto seconds = value.get<std::uint64_t>();
    if (seconds < 1 || seconds > static_cast<std::uint64_t>(kLastSecond)) return std::nullopt;
    return fromSeconds(static_cast<std::int64_t>(seconds));
  }
  if (value.is_number_integer()) {
    const auto seconds = value.get<std::int64_t>();
    if (seconds < 1 || seconds > kLastSecond) return std::nullopt;
    return fromSeconds(seconds);
  }
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) return fromText(value.get<std::string>());
  return std::nullopt;
}

std::string noticeDateText(const std::optional<NoticeTime>& time) {
  if (!time) return {};
  // The offset itself is not kept, only that there was one: 23:30+02:00 is 21:30 UTC and is shown
  // by that UTC day.
  const QDateTime at = time->utc ? QDateTime::fromMSecsSinceEpoch(time->msSinceEpoch, Qt::UTC)
                                 : QDateTime::fromMSecsSinceEpoch(time->msSinceEpoch);
  return at.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

NoticeItem NoticeItem::fromJson(const Json& map) {
  NoticeItem item;
  if (const auto it = map.find("id"); it != map.end() && !it->is_null()) {
    // Without this check 18446744073709551615 would pass as an integer and turn into -1.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw FormatException("notice id out of range");
    if (!it->is_number_integer()) throw FormatException("notice id is not an integer");
    item.id = it->get<std::int64_t>();
  }
  item.title = textOrEmpty(map, "title");
  item.content = textOrEmpty(map, "content");
  item.createdAt = parseNoticeTime(firstPresent(map, "created_at", "createdAt"));
  item.updatedAt = parseNoticeTime(firstPresent(map, "updated_at", "updatedAt"));
  return item;
}

std::vector<Json> noticeMapsOf(const Json& data) {
  std::vector<Json> maps;
  if (!data.is_object()) return maps;
  const auto items = data.find("items");
  if (items == data.end() || !items->is_array()) return maps;
  for (const Json& element : *items) {
    if (!element.is_object()) throw FormatException("notice is not an object");
    // A missing key becomes null, so each map still has all five keys.
    const auto plain = [&](const char* key) {
      const auto it = element.find(key);
      return it == element.end() ? Json() : *it;
    };
    maps.push_back(Json{{"id", plain("id")},
                        {"title", plain("title")},
                        {"content", plain("content")},
                        {"created_at", firstPresent(element, "created_at", "createdAt")},
                        {"updated_at", firstPresent(element, "updated_at", "updatedAt")}});
  }
  return maps;
}

NoticeService::NoticeService(NoticeServiceParts parts) : parts_(std::move(parts)) {
  if (!parts_.sanitize) parts_.sanitize = [](const std::string& text) { return sanitizeNoticeText(text); };
}

QCoro::Task<std::vector<NoticeItem>> NoticeService::fetchNotices() {
  const std::vector<Json> maps = co_await parts_.listNotices();
  std::vector<NoticeItem> notices;
  for (const Json& map : maps) {
    NoticeItem item = NoticeItem::fromJson(map);
    item.title = parts_.sanitize(item.title);
    item.content = parts_.sanitize(item.content);
    notices.push_back(std::move(item));
  }
  co_return notices;
}

const std::set<std::string>& NoticeService::viewedIds() {
  if (!viewed_) {
    const auto stored = parts_.prefs->getStringList(kViewedKey).value_or(std::vector<std::string>());
    viewed_.emplace(stored.begin(), stored.end());
  }
  return *viewed_;
}

bool NoticeService::isViewed(std::int64_t id) { return viewedIds().count(std::to_string(id)) > 0; }

void NoticeService::markViewed(std::int64_t id) {
  // Loads the set first: viewed_ must hold a value below, and writing without the stored ids would
  // drop them.
  viewedIds();
  if (!viewed_->insert(std::to_string(id)).second) return;
  parts_.prefs->setStringList(kViewedKey, std::vector<std::string>(viewed_->begin(), viewed_->end()));
}

}  // namespace kq
