/*
 * Turns the daemon's JSON text into a TrafficSnapshot or throws FormatException. decode parses the
 * text and passes the document to fromJson, which reads the known counters through numberAt; that
 * rejects non-numbers and lets integerOf fit the rest into 64 bits. An exception leaves the caller
 * with no partial snapshot.
 */
#include "client/core/traffic_snapshot.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void wrongType(const std::string& where, const char* expected, const json& value) {
  throw FormatException("TrafficSnapshot \"" + where + "\" expected " + expected + ", got " + value.type_name());
}

// A number truncated toward zero; a value past the 64-bit range is held at its end.
std::int64_t integerOf(const json& value) {
  // is_number_integer is also true for unsigned values, hence the second test: without it
  // 18446744073709551615 would be converted directly and come out as -1.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                    : static_cast<std::int64_t>(v);
  }
  const double v = std::trunc(value.get<double>());
  // The literal rounds to 2^63 as a double, so >= catches the first value that no longer fits.
  // Casting such a value would be undefined; 1e30 stops here.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The integer under `key`; 0 when absent. A present value must be a number.
std::int64_t numberAt(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number()) wrongType(where, "number", *it);
  return integerOf(*it);
}

}  // namespace

TrafficSnapshot TrafficSnapshot::decode(std::string_view text) {
  json value;
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Empty or cut-off text ends here too, so callers need to catch FormatException only.
    throw FormatException(std::string("TrafficSnapshot is not JSON: ") + e.what());
  }
  return fromJson(value);
}

TrafficSnapshot TrafficSnapshot::fromJson(const json& value) {
  if (!value.is_object()) throw FormatException(std::string("TrafficSnapshot expected JSON object, got ") + value.type_name());
  TrafficSnapshot out;
  out.snapshotAtUnix = numberAt(value, "snapshot_at_unix", "snapshot_at_unix");
  // The totals are not used, but a document that mistypes them is not trusted either.
  numberAt(value, "total_upload_bytes", "total_upload_bytes");
  numberAt(value, "total_download_bytes", "total_download_bytes");
  auto perTag = value.find("per_tag");
  if (perTag == value.end()) return out;
  if (!perTag->is_object()) wrongType("per_tag", "object", *perTag);
  for (const auto& [tag, counters] : perTag->items()) {
    // A tag that is not an object is dropped, but a mistyped counter inside an object fails the
    // whole snapshot: "a":5 is skipped, while "a":{"upload_bytes":"5"} throws.
    if (!counters.is_object()) continue;
    const std::string where = "per_tag." + tag;
    out.perTag[tag] = {numberAt(counters, "upload_bytes", where + ".upload_bytes"),
                       numberAt(counters, "download_bytes", where + ".download_bytes")};
  }
  return out;
}

}  // namespace kq
