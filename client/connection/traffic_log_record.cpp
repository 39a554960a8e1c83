/*
 * Converts history entries to and from JSON and decides whether an ended session deserves one.
 * Reading goes through small helpers that treat a null value like a missing key. They are lenient
 * with text, which accepts any JSON value, and strict with numbers, which throw on a wrong type.
 * An unreadable date falls back to the current time instead of failing the entry.
 */
#include "client/connection/traffic_log_record.h"

#include <cmath>
#include <limits>

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/iso_time.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The result points into the given object, so it is valid only while that object lives unchanged.
const Json* member(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value that is not a string becomes its JSON text: 42 gives "42" and true gives "true".
std::string textForm(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<std::string> optionalText(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (!value) return std::nullopt;
  return textForm(*value);
}

// The sign is not checked here; callers clamp negatives themselves.
double number(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (!value) return 0;
  if (!value->is_number()) throw FormatException(std::string("\"") + key + "\" is not a number");
  const double v = value->get<double>();
  // Needed before the callers' clamp: std::max(v, 0.0) returns its first argument when v is NaN,
  // so NaN would get through.
  if (!std::isfinite(v)) throw FormatException(std::string("\"") + key + "\" is not finite");
  return v;
}

// Truncated toward zero; a value the integer cannot hold is refused rather than converted
// (the conversion would be undefined).
template <typename Int>
Int truncatedInteger(const Json& value, const char* key) {
  // Integers are compared in their own 64-bit type, since a double would round large ones:
  // 9007199254740993 would become 9007199254740992. Unsigned values get their own branch because
  // 18446744073709551615 does not fit a signed one.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
    } else {
      const auto v = value.get<std::int64_t>();
      if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max()) return static_cast<Int>(v);
    }
    throw FormatException(std::string("\"") + key + "\" is out of range");
  }
  if (!value.is_number()) throw FormatException(std::string("\"") + key + "\" is not a number");
  // The fraction goes first, so 12.9 gives 12 and -3.7 gives -3. The upper bound is the negated
  // minimum and is exclusive, because the maximum of a 64-bit integer is not exact as a double: it
  // would round up to 2^63, which does not fit.
  const double t = std::trunc(value.get<double>());
  // Both bounds are exact powers of two (or their negation) as doubles.
  if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<Int>::min()) ||
      t >= -static_cast<double>(std::numeric_limits<Int>::min()))
    throw FormatException(std::string("\"") + key + "\" is out of range");
  return static_cast<Int>(t);
}

// Text without an offset is read as local time; an offset or Z is honoured.
std::optional<std::chrono::system_clock::time_point> parseIsoDate(const std::string& text) {
  QDateTime parsed = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  // The clock counts nanoseconds: a stored year outside about 1678..2262 would overflow it.
  using Ms = std::chrono::milliseconds;
  // The cast rounds the limit down to whole milliseconds, so converting any accepted value back to
  // the clock's unit cannot overflow.
  const auto limit = std::chrono::duration_cast<Ms>(std::chrono::system_clock::duration::max()).count();
  const qint64 ms = parsed.toMSecsSinceEpoch();
  if (ms > limit || ms < -limit) return std::nullopt;
  return std::chrono::system_clock::time_point(Ms(ms));
}

}  // namespace

Json TrafficLogRecord::toJson() const {
  // The ordered JSON type keeps insertion order, so these five keys come first and the optional
  // ones follow in the order below.
  Json json = {{"date", formatIsoUtc(date)},
               {"node", node},
               {"uploadMb", uploadMb},
               {"downloadMb", downloadMb},
               {"durationSeconds", durationSeconds}};
  if (server) json["server"] = *server;
  if (port) json["port"] = *port;
  if (protocol) json["protocol"] = *protocol;
  if (network) json["network"] = *network;
  if (!accessLog.empty()) json["accessLog"] = accessLog;
  return json;
}

TrafficLogRecord TrafficLogRecord::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatException("connection history record is not an object");
  TrafficLogRecord record;
  const Json* date = member(json, "date");
  // Because the date passes through textForm, a number such as 12 becomes unparsable text and
  // yields the current time, not an exception.
  const auto parsedDate = date ? parseIsoDate(textForm(*date)) : std::nullopt;
  record.date = parsedDate.value_or(std::chrono::system_clock::now());
  record.node = optionalText(json, "node").value_or("");
  // The volumes are never negative; a damaged entry must not subtract from a total.
  record.uploadMb = std::max(number(json, "uploadMb"), 0.0);
  record.downloadMb = std::max(number(json, "downloadMb"), 0.0);
  // Unlike the volumes, a duration keeps its sign.
  if (const Json* duration = member(json, "durationSeconds"))
    record.durationSeconds = truncatedInteger<long long>(*duration, "durationSeconds");
  record.server = optionalText(json, "server");
  if (const Json* port = member(json, "port")) record.port = truncatedInteger<int>(*port, "port");
  record.protocol = optionalText(json, "protocol");
  record.network = optionalText(json, "network");
  if (const Json* log = member(json, "accessLog")) {
    if (!log->is_array()) throw FormatException("\"accessLog\" is not a list");
    for (const Json& entry : *log) {
      if (!entry.is_object()) throw FormatException("\"accessLog\" holds an entry that is not an object");
      record.accessLog.push_back(entry);
    }
  }
  return record;
}

std::optional<TrafficLogRecord> sessionHistoryRecord(const SessionHistoryInput& session) {
  // The cast drops part seconds, so 999 ms counts as 0. An end before the start, say by 5 s, is
  // also raised to 0.
  const long long duration =
      std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(session.endedAt - session.startedAt).count(), 0);
  const std::string node = session.nodeName && !session.nodeName->empty() ? *session.nodeName : std::string("Unknown");
  const double upload = std::max(session.uploadMb, 0.0);
  const double download = std::max(session.downloadMb, 0.0);
  constexpr double kMinimumMb = 0.0001;
  // Each direction is compared on its own and strictly: 0.0001 exactly is not traffic, nor is
  // 0.00006 up with 0.00006 down.
  if (!(upload > kMinimumMb || download > kMinimumMb || duration >= 1)) return std::nullopt;
  // Server, port and access log stay unset, since the session input carries none of them.
  TrafficLogRecord record;
  record.date = session.endedAt;
  record.node = node;
  record.uploadMb = upload;
  record.downloadMb = download;
  record.durationSeconds = duration;
  record.protocol = session.protocol;
  record.network = session.network;
  return record;
}

}  // namespace kq
