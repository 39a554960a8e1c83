/*
 * Collects diagnostics from the supplied sources, reduces them to accepted fields and scrubbed log
 * lines, and returns one gzip-compressed JSON pack. build() gathers the records once, then works
 * in rounds: document() assembles the JSON, a worker adds the log lines, filters the fields and
 * compresses, and the size is compared with the limit. If the result is too large,
 * DiagLadder::cut() lowers the record counts for the next round. The worker gets moved or copied
 * data and calls none of the sources. A source that throws costs its own section and not the pack.
 */
#include "client/telemetry/diag_pack_builder.h"

#include <zlib.h>

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <array>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/telemetry/error_classification.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

// A text outside these lists loses its field in checkField(), so a new platform, network kind or
// skew bucket must be added here before it can appear in a pack.
constexpr std::array kPlatforms = {"windows", "macos", "linux", "android", "ios", "tvos", "openwrt"};
constexpr std::array kNetworks = {"wifi", "cellular", "ethernet", "other", "none", "unknown"};
constexpr std::array kSkewBuckets = {"lt_30s",        "ahead_30s_2m",  "ahead_2m_10m",  "ahead_10m_1h",
                                     "ahead_gt_1h",   "behind_30s_2m", "behind_2m_10m", "behind_10m_1h",
                                     "behind_gt_1h",  "unknown"};
constexpr std::int64_t kMaxAgeS = 2592000;
// Both are counted in UTF-16 units. The first cut bounds the text the patterns run over; the
// second comes after the replacements, so that it cannot shorten a long token before the pattern
// sees it.
constexpr std::size_t kLineCutBefore = 2048;
constexpr std::size_t kLineCutAfter = 512;

template <std::size_t N>
bool isPackOption(std::string_view value, const std::array<const char*, N>& options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return value == o; });
}

// hasMatch() accepts a match at any place in the text, so the pattern must bring its own ^ and $.
bool fullMatch(const char* pattern, const std::string& text) {
  const QRegularExpression re(QString::fromUtf8(pattern));
  return re.match(QString::fromStdString(text)).hasMatch();
}

bool isDisplayCode(const std::string& text) {
  return fullMatch("^(KQ-C[0-9]{3}|KQ-R[0-9]{3}|MW-[0-9]{3,4}|HTTP-[0-9]{3})$", text);
}

std::int64_t clampInt(std::int64_t value, std::int64_t low, std::int64_t high) { return std::clamp(value, low, high); }

// The accepted value under `key`, and the key it moves to (only "trigger" moves, to "cause").
struct Checked {
  json value;
  std::optional<std::string> movedTo;
};

// Returns none when the field is to be dropped. The caller has to apply movedTo itself, since this
// function does not see the object around the field.
std::optional<Checked> checkField(const std::string& key, const json& value) {
  // A boolean passes before the key is looked at, so even a "rid" of true is kept.
  if (value.is_boolean()) return Checked{value, {}};
  const bool text = value.is_string();
  const std::string s = text ? value.get<std::string>() : std::string();
  const bool integer = value.is_number_integer();
  auto textIf = [&](bool ok) -> std::optional<Checked> {
    if (text && ok) return Checked{value, {}};
    return std::nullopt;
  };
  if (key == "trigger") {
    if (text && enumFromWire<DiagTrigger>(s)) return Checked{value, {}};
    return Checked{value, std::string("cause")};
  }
  if (key == "platform") {
    if (!text) return std::nullopt;
    const std::string lower = toLowerAscii(s);
    if (!isPackOption(lower, kPlatforms)) return std::nullopt;
    return Checked{lower, {}};
  }
  if (key == "network") return textIf(isPackOption(s, kNetworks));
  if (key == "clock_skew" || key == "clock_skew_bucket") return textIf(isPackOption(s, kSkewBuckets));
  if (key == "visibility") return textIf(s == "user_visible" || s == "background");
  if (key == "rid_origin" || key == "ro") return textIf(s == "sent" || s == "local");
  if (key == "rid") return textIf(fullMatch("^[0-9a-f]{16}$", s));
  if (key == "op" || key == "op_id") return textIf(fullMatch("^[0-9a-f]{10}$", s));
  if (key == "stage" || key == "last_stage" || key == "reason" || key == "last_reason")
    return textIf(isSnakeIdentifier(s));
  if (key == "display_code") return textIf(isDisplayCode(s));
  // Integers out of range are clamped rather than dropped: a count of -5 becomes 0, and an age_s
  // of 3000000 becomes 2592000. Unsigned values are lowered before the cast, as one above the
  // signed range would turn negative.
  if (key == "age_s" || key == "count" || key == "merged_count") {
    if (!integer) return std::nullopt;
    const std::int64_t high = key == "age_s" ? kMaxAgeS : 1000000000;
    const std::int64_t n = value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                            value.get<std::uint64_t>(), static_cast<std::uint64_t>(high)))
                                                      : value.get<std::int64_t>();
    return Checked{clampInt(n, 0, high), {}};
  }
  if (key == "build") {
    if (integer) {
      if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= 999999999u
                                     : (value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 999999999))
        return Checked{value, {}};
      return std::nullopt;
    }
    return textIf(fullMatch("^[0-9]{1,9}$", s));
  }
  if (key == "app_version" || key == "core_version") return textIf(fullMatch("^[0-9]{1,3}(\\.[0-9]{1,3}){1,2}$", s));
  if (key == "os_version") {
    if (!text) return std::nullopt;
    auto clean = sanitizeOsVersion(s);
    if (!clean) return std::nullopt;
    return Checked{*clean, {}};
  }
  if (key == "build_commit") return textIf(fullMatch("^([0-9A-Fa-f]{7,12}|[0-9A-Fa-f]{40})$", s));
  if (key == "core_hash") return textIf(fullMatch("^[0-9A-Fa-f]{64}$", s));
  // A key without a rule is kept as it is, so a new field that needs a fixed form needs its own
  // branch above.
  return Checked{value, {}};
}

// Builds a filtered copy of an object or array. The key is that of the enclosing array and lets
// its elements follow the same rule as a single value: under "rid", ["0123456789abcdef", "x"]
// becomes ["0123456789abcdef"].
json walk(const json& value, const std::optional<std::string>& key) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      if (v.is_object() || v.is_array()) {
        out[k] = walk(v, k);
        continue;
      }
      auto checked = checkField(k, v);
      if (!checked) continue;
      if (checked->movedTo) {
        // An existing "cause" wins wherever it stands in the object, so the source is searched as
        // well as the output.
        if (value.contains(*checked->movedTo) || out.contains(*checked->movedTo)) continue;
        out[*checked->movedTo] = std::move(checked->value);
      } else {
        out[k] = std::move(checked->value);
      }
    }
    return out;
  }
  json out = json::array();
  for (const auto& element : value) {
    if (element.is_object() || element.is_array()) {
      out.push_back(walk(element, key));
    } else if (!key) {
      out.push_back(element);
    } else if (auto checked = checkField(*key, element); checked && !checked->movedTo) {
      // An element cannot move to another key, so an unknown name in a "trigger" array is dropped.
      out.push_back(std::move(checked->value));
    }
  }
  return out;
}

// A missing or non-integer time gives 0, and so does one in the future, as for a record added
// after the pack's time was taken. A time 9500 ms back gives 9, because the division drops the
// rest.
std::int64_t ageSeconds(const json& record, std::chrono::system_clock::time_point now) {
  const auto t = record.find("t");
  if (t == record.end() || !t->is_number_integer()) return 0;
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::int64_t at = t->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        t->get<std::uint64_t>(), static_cast<std::uint64_t>(nowMs)))
                                                  : t->get<std::int64_t>();
  const std::int64_t age = (nowMs - at) / 1000;
  return age < 0 ? 0 : age;
}

// Copies just the named keys that exist, so other record fields stay out of the pack. The callers
// do not list "t", so the absolute time gives way to an age.
json entryOf(const json& record, std::initializer_list<const char*> keys, std::chrono::system_clock::time_point now) {
  json entry = json::object();
  for (const char* key : keys)
    if (const auto it = record.find(key); it != record.end()) entry[key] = *it;
  if (const auto op = record.find("op_id"); op != record.end()) entry["op"] = *op;
  entry["age_s"] = ageSeconds(record, now);
  return entry;
}

template <typename T>
std::vector<T> lastN(const std::vector<T>& items, std::size_t n) {
  return items.size() > n ? std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(n), items.end()) : items;
}

QString replaceEachWith(const QString& text, const QRegularExpression& re, const QString& with) {
  QString out = text;
  return out.replace(re, with);
}

}  // namespace

// Log lines go first, down to 0, then connections until 5 or fewer, then errors until 10 or fewer:
// 20 connections go to 10 and 5, and 50 errors to 25, 12 and 6. A true result means a count was
// lowered, which is what makes the loop in build() end.
bool DiagLadder::cut() {
  if (logLines > 0) {
    logLines /= 2;
  } else if (errors <= 10 && connections <= 5) {
    return false;
  } else if (connections > 5) {
    connections /= 2;
  } else {
    errors /= 2;
  }
  return true;
}

DiagPackBuilder::DiagPackBuilder(DiagPackSources sources, Clock& clock, RandomBytes random)
    : sources_(std::move(sources)), clock_(clock), random_(random ? std::move(random) : RandomBytes(&secureRandomBytes)) {}

// The sources have separate try blocks, so one failure leaves the other results intact. The time
// is taken once, before the waits, and the ages in the pack are measured from it.
QCoro::Task<DiagPackBuilder::Parts> DiagPackBuilder::gather() {
  Parts parts;
  parts.now = clock_.now();
  try {
    if (sources_.versions) parts.versions = sources_.versions();
    if (!parts.versions.is_object()) parts.versions = json::object();
  } catch (...) {
    parts.versions = json::object();
  }
  try {
    if (sources_.network) parts.network = co_await sources_.network();
  } catch (...) {
    // "other" is in the accepted network list, so the field survives checkField().
    parts.network = "other";
  }
  try {
    if (sources_.errors) parts.errors = co_await sources_.errors();
  } catch (...) {
    parts.errors.clear();
  }
  try {
    if (sources_.connections) parts.connections = co_await sources_.connections();
  } catch (...) {
    parts.connections.clear();
  }
  try {
    if (sources_.timelines) parts.timelines = lastN(sources_.timelines(), DiagPackSources::kTimelines);
  } catch (...) {
    parts.timelines.clear();
  }
  std::vector<std::string> lines;
  try {
    if (sources_.coreLog) lines = co_await sources_.coreLog();
  } catch (...) {
    lines.clear();
  }
  parts.coreLog = lastN(lines, kCoreLogTailLines);
  // Taken here so that the worker gets a copy and does not call the name providers itself.
  parts.names = DiagLogNames::current();
  co_return parts;
}

// Runs again in each round with smaller counts, and asks the clock skew, runtime and rules sources
// afresh. The core log stays empty here because its lines are scrubbed and added on the worker.
json DiagPackBuilder::document(const DiagOccurrence& occurrence, const Parts& parts, const DiagLadder& ladder) const {
  json trigger{{"kind", std::string(enumWire(occurrence.trigger))},
               {"visibility", occurrence.visible ? "user_visible" : "background"},
               {"display_code", occurrence.code}};
  if (occurrence.stage) trigger["stage"] = *occurrence.stage;
  if (occurrence.reason) trigger["reason"] = *occurrence.reason;
  trigger["merged_count"] = occurrence.merged;

  const json& versions = parts.versions;
  json env = json::object();
  if (const auto p = versions.find("platform"); p != versions.end() && p->is_string() &&
                                                 isPackOption(p->get<std::string>(), kPlatforms))
    env["platform"] = *p;
  for (const char* key : {"app_version", "build", "build_commit", "core_version", "core_hash", "channel"})
    if (const auto it = versions.find(key); it != versions.end()) env[key] = *it;
  if (const auto os = versions.find("os_version"); os != versions.end() && os->is_string()) {
    if (auto clean = sanitizeOsVersion(os->get<std::string>())) env["os_version"] = *clean;
  }
  env["network"] = parts.network;
  std::string skew = "unknown";
  try {
    if (sources_.clockSkewBucket) skew = sources_.clockSkewBucket();
  } catch (...) {
  }
  env["clock_skew_bucket"] = skew;

  json errors = json::array();
  for (const auto& record : lastN(parts.errors, ladder.errors)) {
    json entry = entryOf(record,
                         {"code", "kind", "context", "stage", "reason", "rid", "rid_origin", "visible", "detail",
                          "app_version", "build", "core_version"},
                         parts.now);
    entry["count"] = 1;
    errors.push_back(std::move(entry));
  }
  json timelines = json::array();
  for (const auto& timeline : parts.timelines) timelines.push_back(sanitizeDetail(timeline, 4, 64).value_or(json()));
  json connections = json::array();
  for (const auto& record : lastN(parts.connections, ladder.connections))
    connections.push_back(
        entryOf(record, {"outcome", "protocol", "route_mode", "tunnel_mode", "duration_ms", "code"}, parts.now));

  json runtime = json::object();
  try {
    if (sources_.runtime)
      if (auto status = sources_.runtime()) runtime = sanitizeDetail(*status, 3, 48).value_or(json::object());
  } catch (...) {
    runtime = json::object();
  }
  json rules = json::object();
  try {
    if (sources_.rules) rules = sanitizeDetail(diagRulesSummary(sources_.rules(), parts.now), 3, 48).value_or(json::object());
  } catch (...) {
    rules = json::object();
  }
  return json{{"v", 1},
              {"kind", "kq_diag_pack"},
              {"trigger", std::move(trigger)},
              {"env", std::move(env)},
              {"errors", std::move(errors)},
              {"timelines", std::move(timelines)},
              {"connections", std::move(connections)},
              {"runtime", std::move(runtime)},
              {"rules", std::move(rules)},
              {"core_log", json::array()}};
}

// The occurrence is taken by value because a coroutine does not keep a referenced argument alive
// while it is suspended.
QCoro::Task<DiagPack> DiagPackBuilder::build(DiagOccurrence occurrence) {
  Parts parts = co_await gather();
  DiagLadder ladder;
  struct Encoded {
    std::string gz;
    std::size_t jsonBytes = 0;
    std::vector<std::string> logLines;  // scrubbed, handed back for the next round
  };
  // The raw lines move into the first round's worker, the scrubbed ones from round to round: the
  // UI thread and a worker never hold the same list.
  std::vector<std::string> raw = std::move(parts.coreLog);
  std::vector<std::string> scrubbed;
  Encoded encoded;
  while (true) {
    json doc = document(occurrence, parts, ladder);
    // In the first round raw holds the lines and scrubbed is empty; later it is the other way
    // round, so a line goes through scrubLogLine() once. The names are copied because the next
    // round needs parts again.
    auto encode = [doc = std::move(doc), raw = std::move(raw), lines = std::move(scrubbed), names = parts.names,
                   keep = ladder.logLines]() mutable {
      for (const auto& line : raw)
        if (auto clean = scrubLogLine(line, names)) lines.push_back(std::move(*clean));
      json& log = doc["core_log"];
      // The tail is taken after scrubbing, so lines that came out empty do not use up places.
      for (const auto& line : lastN(lines, keep)) log.push_back({{"m", line}});
      // Invalid UTF-8 would make a strict dump() throw; with replace it becomes a replacement
      // character and the pack is still built.
      const std::string text = scrubFields(doc).dump(-1, ' ', false, json::error_handler_t::replace);
      return Encoded{gzipLevel6(text), text.size(), std::move(lines)};
    };
    encoded = co_await runOnWorker(std::move(encode), "kq-diag-pack");
    scrubbed = std::move(encoded.logLines);
    // A moved-from vector has no guaranteed content; clearing it keeps the next round from
    // scrubbing lines a second time.
    raw.clear();
    // When nothing is left to cut, the loop ends with the last encoding whatever its size, so the
    // result can be above kMaxGzipBytes.
    if (encoded.gz.size() <= DiagPack::kMaxGzipBytes || !ladder.cut()) break;
  }
  DiagPack pack;
  pack.packId = hexEncode(random_(16));
  // The hash must be taken before gz is moved out in the next step.
  pack.sha256 = sha256Hex(encoded.gz);
  pack.gz = std::move(encoded.gz);
  pack.jsonBytes = encoded.jsonBytes;
  pack.network = parts.network;
  pack.versions = json::object();
  for (const auto& [key, value] : parts.versions.items())
    if (value.is_string()) pack.versions[key] = value;
  co_return pack;
}

// The two top-level marks and the log go through unchanged, since log lines have their own
// scrubbing. Other sections are walked without a key, so their fields are checked by their own
// names.
json DiagPackBuilder::scrubFields(const json& document) {
  if (!document.is_object()) return document;
  json out = json::object();
  for (const auto& [key, value] : document.items()) {
    if (key == "v" || key == "kind" || key == "core_log" || !(value.is_object() || value.is_array()))
      out[key] = value;
    else
      out[key] = walk(value, std::nullopt);
  }
  return out;
}

DiagLogNames DiagLogNames::current() {
  const auto hooks = PresentationHooks::current();
  return DiagLogNames{safeListFromProvider(hooks.nodeNames), safeListFromProvider(hooks.subscriptionNames)};
}

// The order of the steps matters. Names are replaced before the patterns run, and UUIDs before
// tokens, since the 36 characters of a UUID would also match as a token. A line that is blank once
// its control characters are gone gives none.
std::optional<std::string> DiagPackBuilder::scrubLogLine(std::string_view line, const DiagLogNames& names) {
  static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{8}\\x{B}-\\x{1F}\\x{7F}]"));
  static const QRegularExpression uuid(
      QStringLiteral("\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b"));
  static const QRegularExpression token(QStringLiteral("[A-Za-z0-9+/_=-]{32,}"));
  static const QRegularExpression phone(QStringLiteral("(?<![0-9])1[3-9][0-9]{9}(?![0-9])"));
  QString text =
      replaceEachWith(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())), controls, QStringLiteral(" "))
          .trimmed();
  if (text.isEmpty()) return std::nullopt;
  text = text.left(static_cast<qsizetype>(kLineCutBefore));
  std::string redacted = LogRedactor::redact(text.toStdString());
  redacted = redactNamesInText(redacted, names.nodes, names.subscriptions);
  redacted = replaceNames(std::move(redacted), names.nodes, "node");
  redacted = replaceNames(std::move(redacted), names.subscriptions, "sub");
  text = QString::fromStdString(redacted);
  text = replaceEachWith(text, uuid, QStringLiteral("<uuid>"));
  text = replaceEachWith(text, token, QStringLiteral("<token>"));
  text = replaceEachWith(text, phone, QStringLiteral("<phone>"));
  text = text.left(static_cast<qsizetype>(kLineCutAfter));
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

// Longer names go first so that a short one cannot break them: with "Tokyo 1" and "Tokyo 10"
// listed in that order, "Tokyo 10 up" becomes "node#2 up" and not "node#10 up". The number is the
// place in the original list, counted from 1. Names under three UTF-16 units are skipped, as they
// would match inside ordinary words.
std::string DiagPackBuilder::replaceNames(std::string text, const std::vector<std::string>& names,
                                          std::string_view label) {
  std::vector<std::pair<std::string, std::size_t>> kept;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (QString::fromStdString(names[i]).size() >= 3) kept.emplace_back(names[i], i);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, position] : kept) {
    const std::string with = std::string(label) + "#" + std::to_string(position + 1);
    // The search goes on behind the inserted label; a name such as "node" would otherwise be found
    // in "node#1" again and again.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + with.size()))
      text.replace(at, name.size(), with);
  }
  return text;
}

std::string gzipLevel6(std::string_view bytes) {
  z_stream stream{};
  // 15 + 16 asks zlib for the largest window and for a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw StateError("gzip could not start");
  std::string out;
  // deflateBound() gives the worst-case size, so a single deflate() call with Z_FINISH can
  // complete without growing the buffer.
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw StateError("gzip failed");
  out.resize(written);
  return out;
}

// Reduces a system version to ASCII words of at most 48 characters in total. "Linux 6.1.0 #1 SMP"
// becomes "Linux 6.1.0"; none comes back if no word is left.
std::optional<std::string> sanitizeOsVersion(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  std::string text = *input;
  if (const auto hash = text.find(" #"); hash != std::string::npos && hash > 0) text.resize(hash);
  std::string cleaned;
  bool inRun = false;
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                         c == '_' || c == ' ' || c == '-';
    if (allowed) {
      cleaned += c;
      inRun = false;
    } else if (!inRun) {
      // A run of refused bytes becomes one space, so a multi-byte character leaves a single gap
      // and the words beside it stay apart.
      cleaned += ' ';
      inRun = true;
    }
  }
  std::string joined = collapseWhitespace(trimView(cleaned));
  // The text is ASCII by now, so the byte cut cannot split a character, but it may leave a space
  // at the end.
  if (joined.size() > 48) joined = trimmed(std::string_view(joined).substr(0, 48));
  std::vector<std::string> words;
  for (const auto word : splitView(joined, ' '))
    if (!word.empty()) words.emplace_back(word);
  const auto join = [&] {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  while (!words.empty() && looksSensitive(join())) words.pop_back();
  std::string result = join();
  if (result.empty()) return std::nullopt;
  return result;
}

bool looksSensitive(std::string_view input) {
  static const QRegularExpression dotted(QStringLiteral("(?<![0-9])[0-9]{1,3}(\\.[0-9]{1,3}){3}(?![0-9])"));
  static const QRegularExpression dashed(QStringLiteral("(?<![0-9])[0-9]{1,3}([-_][0-9]{1,3}){3}(?![0-9])"));
  static const QRegularExpression hex(QStringLiteral("[0-9A-Fa-f]{32,}"));
  static const QRegularExpression numbers(QStringLiteral("[0-9]+(?:[^0-9A-Za-z]+[0-9]+)*"));
  static const QRegularExpression words(QStringLiteral("[A-Za-z0-9_.-]+"));
  static const QRegularExpression tokens(QStringLiteral("[A-Za-z0-9_#-]+"));
  const QString text = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size()));
  if (dotted.match(text).hasMatch() || dashed.match(text).hasMatch() || hex.match(text).hasMatch()) return true;
  // Digits are counted across separators but not across letters: "12 34 56 78 90" has ten and is
  // reported, while "10.0.19045" has eight and passes this test.
  for (auto it = numbers.globalMatch(text); it.hasNext();) {
    const QString m = it.next().captured(0);
    if (std::count_if(m.begin(), m.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }) >= 10) return true;
  }
  static const QRegularExpression letters(QStringLiteral("^[A-Za-z]{2,}$"));
  // Reports dotted names that end in two or more letters, such as "server.local"; "6.1.0" ends in
  // a digit and passes. An empty part, as in "a..com", rules the word out.
  for (auto it = words.globalMatch(text); it.hasNext();) {
    const QStringList parts = it.next().captured(0).split(u'.');
    if (parts.size() >= 2 && std::none_of(parts.begin(), parts.end(), [](const QString& p) { return p.isEmpty(); }) &&
        letters.match(parts.last()).hasMatch())
      return true;
  }
  static const QRegularExpression splitter(QStringLiteral("[_#-]"));
  // Two tests for random-looking text: a whole token of 16 or more characters with upper case,
  // lower case and a digit, or a piece of 20 or more with a letter and a digit. Splitting at the
  // separators keeps several short words from adding up to one long piece.
  for (auto it = tokens.globalMatch(text); it.hasNext();) {
    const QString m = it.next().captured(0);
    const bool upper = std::any_of(m.begin(), m.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
    const bool lower = std::any_of(m.begin(), m.end(), [](QChar c) { return c >= u'a' && c <= u'z'; });
    const bool digit = std::any_of(m.begin(), m.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (m.size() >= 16 && upper && lower && digit) return true;
    for (const QString& part : m.split(splitter)) {
      if (part.size() < 20) continue;
      const bool partDigit = std::any_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
      const bool partLetter = std::any_of(part.begin(), part.end(), [](QChar c) { return c.isLetter(); });
      if (partDigit && partLetter) return true;
    }
  }
  return false;
}

}  // namespace kq
