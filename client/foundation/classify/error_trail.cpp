/*
 * Turns an error into a small JSON record that holds only values of fixed shapes, and hands it to
 * a trail. Control starts in recordErrorBreadcrumb, which tests the fields, reduces the detail map
 * through sanitizeDetail, then calls appendBounded and invokeErrorHook in that order. The record
 * list and the hook share one mutex, which is released before persist or the hook runs. A value
 * that fails its test is left out without any sign, so readers of the trail must expect missing
 * keys.
 */
#include "client/foundation/classify/error_trail.h"

#include <atomic>
#include <cmath>

#include "client/foundation/classify/display_code.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

bool lowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool upperAlpha(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// first char test, then 0..maxRest chars of the rest test
template <typename First, typename Rest>
bool shaped(std::string_view s, std::size_t maxRest, First first, Rest rest) {
  // The length limit is maxRest plus the first character, so a maxRest of 47 admits 48 characters;
  // empty text fails before s[0] is read.
  if (s.empty() || s.size() > maxRest + 1 || !first(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!rest(s[i])) return false;
  return true;
}

bool contextShape(std::string_view s) {
  return shaped(s, 63, lowerAlpha, [](char c) { return lowerAlpha(c) || digit(c) || c == '_' || c == '-'; });
}


bool versionShape(std::string_view s) {
  // ^[0-9]{1,4}\.[0-9]{1,4}(\.[0-9]{1,4})?$
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && digit(s[n])) ++n;
    if (n < 1 || n > 4) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts >= 2;
    if (s[0] != '.' || parts == 3) return false;
    s.remove_prefix(1);
  }
}

bool safeDetailText(std::string_view s) {
  return shaped(s, 47, lowerAlpha, [](char c) { return lowerAlpha(c) || digit(c) || c == '_' || c == '-'; }) ||
         shaped(s, 63, [](char c) { return lowerAlpha(c) || upperAlpha(c) || digit(c); },
                [](char c) { return lowerAlpha(c) || upperAlpha(c) || digit(c) || c == '_' || c == '#' || c == '-'; }) ||
         versionShape(s);
}

bool buildValueShape(std::string_view s) {
  return shaped(s, 39, [](char c) { return lowerAlpha(c) || upperAlpha(c) || digit(c) || c == '.' || c == '+' || c == '_' || c == '-'; },
                [](char c) { return lowerAlpha(c) || upperAlpha(c) || digit(c) || c == '.' || c == '+' || c == '_' || c == '-'; });
}

bool namesSomething(std::string_view key) {
  const std::string k = toLowerAscii(key);
  // Matches anywhere in the key, not by whole word, so harmless keys go too: "description"
  // contains "ip" and "error_subkind" contains "sub".
  for (std::string_view w : {"addr", "address", "host", "domain", "server", "node", "name", "ip", "url", "uri", "sni",
                             "token", "secret", "password", "key", "session", "account", "user", "email", "path", "sub"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

// Held without ownership: an installed trail must outlive its use through installed().
std::atomic<DiagTrail*> installedTrail{nullptr};

}  // namespace

bool isSnakeIdentifier(std::string_view s) {
  return shaped(s, 47, lowerAlpha, [](char c) { return lowerAlpha(c) || digit(c) || c == '_'; });
}

void DiagTrail::setErrorHook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::deque<json> DiagTrail::errorRecords() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void DiagTrail::appendBounded(json record, std::size_t bound) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    while (records_.size() > bound) records_.pop_front();
  }
  // Outside the lock, so that an implementation of persist may call errorRecords() without
  // deadlock.
  persist(record);
}

void DiagTrail::invokeErrorHook(const json& record) const {
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the hook run unlocked, so it may replace itself through setErrorHook or read
    // the records.
    hook = hook_;
  }
  if (!hook) return;
  try {
    hook(json(record));
  } catch (...) {
  }
}

void DiagTrail::install(DiagTrail* trail) { installedTrail.store(trail); }
DiagTrail* DiagTrail::installed() { return installedTrail.load(); }

std::optional<json> sanitizeDetail(const json& value, int depth, std::size_t max) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_boolean() || value.is_number_integer()) return value;
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? std::optional<json>(value) : std::nullopt;
  if (value.is_string()) {
    return safeDetailText(value.get_ref<const std::string&>()) ? std::optional<json>(value) : std::nullopt;
  }
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  // Only containers use up depth: at depth 0 a number still passes, but a list or map is dropped.
  if (depth <= 0) return std::nullopt;
  if (value.is_array()) {
    json out = json::array();
    // The limit counts input positions here, so a dropped item is not made up for by a later one;
    // the map loop below counts kept entries instead.
    for (std::size_t i = 0; i < value.size() && i < max; ++i)
      if (auto item = sanitizeDetail(value[i], depth - 1, max)) out.push_back(std::move(*item));
    return out;
  }
  json out = json::object();
  for (auto it = value.begin(); it != value.end() && out.size() < max; ++it) {
    if (!isSnakeIdentifier(it.key()) || namesSomething(it.key())) continue;
    if (auto v = sanitizeDetail(it.value(), depth - 1, max)) out[it.key()] = std::move(*v);
  }
  return out;
}

void recordErrorBreadcrumb(DiagTrail& trail, const ErrorTrailEntry& e) noexcept {
  try {
    json r;
    r["k"] = "error";
    r["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(trail.now().time_since_epoch()).count();
    if (isValidDisplayCode(e.code)) r["code"] = e.code;
    if (isSnakeIdentifier(e.kind)) r["kind"] = e.kind;
    // Trimming comes first, since a leading blank would become a leading "-" and fail
    // contextShape. "  Settings   Page " gives "settings-page".
    std::string context = collapseWhitespace(toLowerAscii(trimView(e.context)), "-");
    if (contextShape(context)) r["context"] = context;
    if (e.stage && isSnakeIdentifier(*e.stage)) r["stage"] = *e.stage;
    if (e.reason && isSnakeIdentifier(*e.reason)) r["reason"] = *e.reason;
    if (e.opId && isLowerHex(*e.opId, 10)) r["op_id"] = *e.opId;
    if (e.rid && isLowerHex(*e.rid, 16)) r["rid"] = *e.rid;
    if (e.ridOrigin && (*e.ridOrigin == "sent" || *e.ridOrigin == "local")) r["rid_origin"] = *e.ridOrigin;
    r["visible"] = e.visible;
    if (e.detail && e.detail->is_object())
      if (auto d = sanitizeDetail(*e.detail, 2, 16); d && d->is_object() && !d->empty()) r["detail"] = std::move(*d);
    auto build = trail.buildInfo();
    for (const char* key : {"app_version", "build", "core_version"}) {
      auto it = build.find(key);
      if (it != build.end() && buildValueShape(it->second)) r[key] = it->second;
    }
    // Appended before the hook is called, so that a hook reading the trail finds this record; if
    // persist throws, the hook is skipped.
    trail.appendBounded(r, kErrorTrailBound);
    trail.invokeErrorHook(r);
  } catch (...) {
  }
}

}  // namespace kq
