/*
 * Writes and reads ISO times, leaving calendar and time zone to Qt. Qt handles whole seconds only;
 * the microseconds are split off and added back here.
 */
#include "client/net/local_iso_time.h"

#include <cstdio>
#include <regex>

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include "client/foundation/values/wide_time.h"

namespace kq {

std::string formatLocalIsoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = duration_cast<microseconds>(time.time_since_epoch());
  // Rounding down keeps the fraction positive before 1970: -0.5 s becomes second -1 plus 500000
  // microseconds.
  const auto whole = floor<seconds>(since);
  const auto micros = (since - whole).count();
  const QDateTime local = QDateTime::fromSecsSinceEpoch(whole.count());
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toStdString() + fraction;
}

std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text) {
  static const std::regex form(
      R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}:\d{2})(?:[.,](\d{1,9}))?(Z|[+-]\d{2}(?::?\d{2})?)?$)");
  const std::string owned(text);
  std::smatch m;
  if (!std::regex_match(owned, m, form)) return std::nullopt;
  // Qt is given the offset with a colon: "-03" becomes "-03:00" and "+0200" becomes "+02:00". An
  // empty zone means local time.
  std::string zone = m[4].str();
  if (zone.size() == 3) zone += ":00";
  else if (zone.size() == 5) zone.insert(3, ":");
  const QString stamp = QString::fromStdString(m[1].str() + "T" + m[2].str() + zone);
  const QDateTime parsed = QDateTime::fromString(stamp, Qt::ISODate);
  if (!parsed.isValid()) return std::nullopt;
  // Cuts or pads to microseconds: "25" becomes 250000, a missing fraction 0.
  std::string digits = m[3].str().substr(0, 6);
  digits.resize(6, '0');
  // Four-digit years stay far inside the wide range; the clock's own range is narrower.
  return clockTime(WideTime(std::chrono::seconds(parsed.toSecsSinceEpoch())) + std::chrono::microseconds(std::stoll(digits)));
}

}  // namespace kq
