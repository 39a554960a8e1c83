/*
 * Turns a caught failure into the message, codes and log fields that people read, and recognises
 * those codes again in later text. presentError takes the failure's text, swaps host names for
 * aliases, picks a message by matching that text, then feeds the journal, the error trail and the
 * hook before it stores the result in two bounded lists. mappedErrorText and registeredError read
 * those lists back. Hooks, the last failover summary and both lists share one mutex, and accessors
 * copy out under it, so hooks run with the lock released. Hooks and summaries must be installed or
 * recorded before a failure is presented to have any effect on it.
 */
#include "client/foundation/classify/present_error.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include "client/foundation/classify/display_code.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/classify/failure_ref.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// codeLine writes this separator and findDiagnosticCode requires it before the rid. Changing it
// makes older code lines lose their rid when they are parsed.
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "

// ---- process-wide state -------------------------------------------------------------------------

struct State {
  // Guards the members below. It is not recursive, so code holding it must not call the public
  // functions that lock it again.
  std::mutex mutex;
  PresentationHooks hooks;
  std::optional<MiddlewareFailoverSummary> failover;
  // The same error is held under two keys, its trace id and its full code line. The oldest entry
  // is at the front.
  std::deque<std::pair<std::string, UserVisibleError>> byTrace, byCodeLine;
};

// Allocated once and deliberately not destroyed, so code that still runs during static destruction
// can use it. Initialisation of the local static is thread-safe.
State& state() {
  static auto* s = new State;
  return *s;
}

// The caller holds the state mutex. A key that is stored again moves to the back as the newest
// entry, and a 65th distinct key pushes out the front one.
void putBounded(std::deque<std::pair<std::string, UserVisibleError>>& reg, const std::string& key,
                const UserVisibleError& e) {
  // Removing the earlier entry first keeps keys unique, which lets lookup stop at its first match.
  reg.erase(std::remove_if(reg.begin(), reg.end(), [&](const auto& p) { return p.first == key; }), reg.end());
  reg.emplace_back(key, e);
  while (reg.size() > 64) reg.pop_front();
}

// A linear scan, cheap because putBounded caps the list. It returns a copy, so the caller can go
// on using it after unlocking.
std::optional<UserVisibleError> lookup(const std::deque<std::pair<std::string, UserVisibleError>>& reg,
                                       std::string_view key) {
  for (const auto& [k, e] : reg)
    if (k == key) return e;
  return std::nullopt;
}

// ---- small matchers (hand-written: outside text must never drive a backtracking engine) --------

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Plain ASCII ranges, independent of the locale. Bytes of multi-byte UTF-8 characters are simply
// false here, whereas a negative char passed to std::isdigit would be undefined.
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigitChar(c) || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return isDigitChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentifierChar(char c) { return isAlnum(c) || c == '_'; }

std::size_t skipSpaces(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpaceChar(t[i])) ++i;
  return i;
}

// Offsets are bytes and end is exclusive. The group holds the part after the label and colon.
struct Match {
  std::size_t begin = 0, end = 0;  // whole match
  std::string group;
};

// (?:诊断码|Diagnostic code)\s*[:：]\s*((?:KQ-C|KQ-R|MW-|HTTP-)[0-9]{3,4}(?: · [0-9a-f]{5}-[0-9a-f]{5}-[0-9a-f]{6})?)
std::optional<Match> findDiagnosticCode(std::string_view t) {
  // Each start position is tried in turn, and a failed step moves on to the next byte, so a label
  // without a valid code does not hide a later complete one.
  for (std::size_t at = 0; at < t.size(); ++at) {
    std::size_t i;
    // The lengths are bytes: three Chinese characters of three bytes each make 9, and the English
    // label has 15.
    if (t.substr(at, 9) == "\xE8\xAF\x8A\xE6\x96\xAD\xE7\xA0\x81") i = at + 9;  // 诊断码
    else if (t.substr(at, 15) == "Diagnostic code") i = at + 15;
    else continue;
    i = skipSpaces(t, i);
    // A matched label or colon proves that i is at most t.size(), so substr yields an empty view
    // at the end of the text instead of throwing.
    if (t.substr(i, 1) == ":") i += 1;
    else if (t.substr(i, 3) == "\xEF\xBC\x9A") i += 3;  // ：
    else continue;
    i = skipSpaces(t, i);
    std::size_t g = i;
    std::size_t p = 0;
    // None of the prefixes begins another, so at most one matches and the loop needs no break.
    for (std::string_view prefix : {"KQ-C", "KQ-R", "MW-", "HTTP-"})
      if (t.substr(i, prefix.size()) == prefix) p = prefix.size();
    if (!p) continue;
    // Takes at most four digits and needs three: "MW-1003" gives p = 3 and n = 4, while "MW-12"
    // stops at n = 2 and is passed over.
    std::size_t d = i + p, n = 0;
    while (d + n < t.size() && n < 4 && isDigitChar(t[d + n])) ++n;
    if (n < 3) continue;
    std::size_t end = d + n;
    // The rid tail is optional. If it is missing or malformed, end stays after the digits and the
    // code alone is the match.
    if (t.substr(end, kMiddleDot.size()) == kMiddleDot) {
      std::size_t r = end + kMiddleDot.size();
      auto hexRun = [&](std::size_t from, std::size_t len) {
        // The length check comes first so that t[from + k] stays in range. It also protects the
        // substr calls below: once hexRun(r, 5) succeeds, r + 5 cannot lie past the end.
        if (from + len > t.size()) return false;
        for (std::size_t k = 0; k < len; ++k)
          if (!isLowerHex(t[from + k])) return false;
        return true;
      };
      if (hexRun(r, 5) && t.substr(r + 5, 1) == "-" && hexRun(r + 6, 5) && t.substr(r + 11, 1) == "-" &&
          hexRun(r + 12, 6))
        end = r + 18;
    }
    return Match{at, end, std::string(t.substr(g, end - g))};
  }
  return std::nullopt;
}

// (?:关联ID|Trace ID)\s*:\s*([A-Za-z0-9][A-Za-z0-9_.:-]*)
std::optional<Match> findTraceId(std::string_view t) {
  // Scans like findDiagnosticCode, but accepts only the ASCII colon after the label.
  for (std::size_t at = 0; at < t.size(); ++at) {
    std::size_t i;
    // Both labels are 8 bytes long: two Chinese characters of three bytes plus "ID", or "Trace
    // ID".
    if (t.substr(at, 8) == "\xE5\x85\xB3\xE8\x81\x94ID") i = at + 8;  // 关联ID
    else if (t.substr(at, 8) == "Trace ID") i = at + 8;
    else continue;
    i = skipSpaces(t, i);
    if (t.substr(i, 1) != ":") continue;
    i = skipSpaces(t, i + 1);
    // The first character must be a letter or digit. After it the id runs on greedily, so "Trace
    // ID: ab:1 x" yields "ab:1".
    if (i >= t.size() || !isAlnum(t[i])) continue;
    std::size_t end = i + 1;
    while (end < t.size() && (isAlnum(t[end]) || t[end] == '_' || t[end] == '.' || t[end] == ':' || t[end] == '-')) ++end;
    return Match{at, end, std::string(t.substr(i, end - i))};
  }
  return std::nullopt;
}

// ---- redaction -----------------------------------------------------------------------------------

bool isAlias(std::string_view s) {
  // Recognises the aliases that aliasOf produces, such as "node#3" or "sub#?", so text that is
  // already redacted passes through a second time unchanged.
  std::string_view rest;
  if (s.substr(0, 5) == "node#") rest = s.substr(5);
  else if (s.substr(0, 4) == "sub#") rest = s.substr(4);
  else return false;
  if (rest == "?") return true;
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), isDigitChar);
}

// Numbers are positions counted from 1: with names {"a", "b"}, "b" becomes "node#2". A name not in
// the list becomes "node#?", so it is hidden even though it is unknown.
std::string aliasOf(const std::vector<std::string>& names, const std::string& name, std::string_view prefix) {
  auto it = std::find(names.begin(), names.end(), name);
  return std::string(prefix) + (it == names.end() ? "?" : std::to_string(it - names.begin() + 1));
}

// Replaces the name in every open-name-close occurrence that `findOpen` locates.
template <typename FindOpen>
std::string replaceQuoted(std::string_view text, FindOpen findOpen, std::string_view close,
                          const std::vector<std::string>& names, std::string_view prefix) {
  // The pos variable marks the first input byte not yet copied. findOpen returns the offset just
  // after the opening mark and whether it found one.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto [nameAt, ok] = findOpen(text, pos);
    if (!ok) break;
    auto closeAt = text.find(close, nameAt);
    // An opening mark without its closing mark ends the pass, and the rest of the text is copied
    // as it is.
    if (closeAt == std::string_view::npos) break;
    std::string name(text.substr(nameAt, closeAt - nameAt));
    std::size_t units = utf16Length(name);
    out.append(text.substr(pos, nameAt - pos));
    // An empty name, one longer than 128 units or an existing alias is kept as written.
    if (units >= 1 && units <= 128 && !isAlias(name)) out += aliasOf(names, name, prefix);
    else out += name;
    out.append(close);
    pos = closeAt + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

// ---- the presented message ----------------------------------------------------------------------

std::string rawTextOf(const FailureRef& f) {
  // These types supply their own message() instead of the general text form. The match is on the
  // exact type, so a class derived from one of them falls through to f.text().
  if (auto* e = f.exactly<DeviceKickedException>()) return trimmed(e->message());
  if (auto* e = f.exactly<DeviceLimitException>()) return trimmed(e->message());
  if (auto* e = f.exactly<EncryptedHttpException>()) return trimmed(e->message());
  if (auto* e = f.exactly<RecaptchaException>()) return trimmed(e->message());
  if (auto* e = f.exactly<AuthApiException>()) return trimmed(e->message());
  return trimmed(f.text());
}

std::string clockMessage() {
  auto skew = ClockSkew::recent();
  // With no recent skew, or one under 30 seconds, the message names neither a direction nor an
  // amount.
  if (!skew || std::llabs(skew->seconds) < 30)
    return "请求被拒：设备时间可能不准确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试";
  // llround rounds halves away from zero, so the 30 second threshold gives at least 1 minute. A
  // skew of -90 becomes 1.5, then 2, and reads as about 2 minutes slow.
  long long minutes = std::llround(static_cast<double>(std::llabs(skew->seconds)) / 60.0);
  return std::string("请求被拒：设备时间比服务器") + (skew->seconds < 0 ? "慢" : "快") + "约 " + std::to_string(minutes) +
         " 分钟" + "。请开启自动校时（NTP）或校准本机 / 路由器的系统时间后重试";
}

// Where `host` stands as a whole host name at or after `from`: not part of a longer name such as
// "legacy-api.example.com" or "api.example.com.cn", which are other hosts.
std::size_t findHost(std::string_view text, std::string_view host, std::size_t from = 0) {
  const auto inName = [](char c) { return isIdentifierChar(c) || c == '-'; };
  // After a rejected hit the search moves on by one byte, so a whole host name later in the text
  // is still found.
  for (auto at = text.find(host, from); at != std::string_view::npos; at = text.find(host, at + 1)) {
    const std::size_t end = at + host.size();
    const bool joinedBefore = at > 0 && (inName(text[at - 1]) || text[at - 1] == '.');
    // A dot after the host joins it to a longer name only when a letter or digit follows. In
    // "api.example.com." the dot is punctuation and the host matches.
    const bool joinedAfter =
        end < text.size() && (inName(text[end]) || (text[end] == '.' && end + 1 < text.size() && isAlnum(text[end + 1])));
    if (!joinedBefore && !joinedAfter) return at;
  }
  return std::string_view::npos;
}

// The API paths count as well as the hosts, so such a text is recognised even when no base URLs
// are configured.
bool mentionsApiHost(const std::string& raw, const std::vector<std::pair<std::string, std::string>>& hosts) {
  if (containsAny(raw, {"/api/v2/query", "/api/v2/health"})) return true;
  for (const auto& [host, alias] : hosts)
    if (findHost(raw, host) != std::string::npos) return true;
  return false;
}

// The first matching rule wins, so the order is part of the behaviour: "http 503 timed out" is
// reported as a timeout, not as an unavailable service. Rules match on raw, because cleaned
// already has its hosts replaced.
std::string userMessageFor(const FailureRef& f, const std::optional<MiddlewareFailoverSummary>& failover,
                           const std::string& raw, const std::string& cleaned,
                           const std::vector<std::pair<std::string, std::string>>& hosts) {
  const std::string lower = toLowerAscii(raw);
  if (lower == "apirealityrequestuncertain" || lower == "http request may have been sent; its outcome is unknown")
    return "请求结果尚未确认，请先刷新核对操作结果，避免重复提交";
  if (f.exactly<RecaptchaException>()) return raw.empty() ? "reCAPTCHA 校验失败，请稍后重试" : raw;
  // "请求已处理" counts as a clock problem only together with a word for timestamp. On its own it can
  // still reach the replay rule below, which needs code 1003.
  const bool timestamp =
      lower.find("code 1003") != std::string::npos || containsAny(raw, {"请求时间戳", "时间戳无效"}) ||
      (raw.find("请求已处理") != std::string::npos &&
       (raw.find("时间戳") != std::string::npos || lower.find("timestamp") != std::string::npos)) ||
      lower.find("timestamp invalid") != std::string::npos;
  if (timestamp) return clockMessage();
  // The reason is optional, and an unset one compares unequal to "replay", so it needs no separate
  // check.
  if (auto* e = f.exactly<EncryptedHttpException>();
      e && e->code() == 1003 && (e->reason() == "replay" || raw.find("请求已处理") != std::string::npos))
    return "请求已处理，请勿重复提交；请稍后刷新查看结果";
  if (containsAny(lower, {"certificate_verify_failed", "unable to get local issuer certificate", "cert has expired",
                          "self signed certificate", "self-signed certificate"})) {
    // The longer text says that a number of entries all failed, which tells the user something
    // only from two candidates up.
    if (!failover || failover->candidatesTried < 2)
      return "证书验证失败 — 通常由本机系统时间错误、杀毒软件拦截 HTTPS 或网络代理引起。请尝试:校准系统时间、临时关闭杀毒软件的 SSL "
             "扫描、切换到非公司网络";
    return "证书验证失败 — 已尝试 " + std::to_string(failover->candidatesTried) +
           " 个入口全部失败。请检查：(1) 系统时间是否正确;(2) 杀毒/防火墙(Kaspersky/ESET/Bitdefender 等)是否拦截 HTTPS,可临时关闭其 "
           "SSL 扫描功能;(3) 是否处于公司/学校网络的强制代理下";
  }
  if (containsAny(lower, {"tls handshake eof", "unexpectedeof", "unexpected eof", "handshake eof",
                          "connection terminated during handshake"}))
    return "中间件连接异常：TLS 握手失败，已尝试备用入口";
  if (containsAny(lower, {"connection reset", "connectionreset", "reset by peer"}))
    return "中间件连接异常：连接被对端重置，已尝试备用入口";
  if (containsAny(lower, {"timed out", "timeout"})) return "中间件连接异常：连接超时，已尝试备用入口";
  if (containsAny(lower, {"failed host lookup", "dns"})) {
    // Blames DNS as a whole only when each of several candidates failed there. With 3 failures out
    // of 3 the count is shown; with 2 out of 3 the general lookup message below is used.
    if (failover && failover->totalCandidates > 1 && failover->dnsFailures == failover->totalCandidates)
      return "中间件连接异常：" + std::to_string(failover->totalCandidates) +
             " 个备用入口全部域名解析失败，可能是 DNS 异常或网络限制，请尝试切换 DNS 或更换网络环境";
    return "中间件连接异常：域名解析失败，已尝试备用入口";
  }
  if (lower.find("http 403") != std::string::npos) return "中间件连接异常：服务拒绝访问，请稍后重试";
  // Matches by prefix, so "http 502" and "http 503" both end here.
  if (lower.find("http 5") != std::string::npos) return "中间件连接异常：服务暂不可用，已尝试备用入口";
  // Must stay before the API host test, otherwise a message of these types that mentions an API
  // host would be replaced by the generic connection text.
  if (f.exactly<DeviceKickedException>() || f.exactly<DeviceLimitException>() || f.exactly<AuthApiException>())
    return cleaned.empty() ? "请求失败，请稍后重试" : cleaned;
  if (mentionsApiHost(raw, hosts)) return "中间件连接异常：请求失败，已尝试备用入口";
  return cleaned.empty() ? "操作失败，请稍后重试" : cleaned;
}

// Spaces, dots and colons are refused, which keeps out sentences, URLs and dotted host names:
// "mw#1" passes, "api.example.com" does not. The limit of 64 is in bytes.
bool isSafeText(const std::string& s) {
  if (s.empty() || s.size() > 64 || !isAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '#' || c == '/' || c == '-'; });
}

bool isSafeScalar(const json& v) {
  if (v.is_boolean() || v.is_number_integer()) return true;
  // JSON has no form for NaN or infinity, so such numbers are dropped.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  return v.is_string() && isSafeText(v.get_ref<const std::string&>());
}

// A missing object, a missing key and a value that is not a string all give nullopt, so callers
// need no type checks of their own.
std::optional<std::string> textMember(const std::optional<json>& extra, const char* key) {
  if (!extra || !extra->is_object()) return std::nullopt;
  auto it = extra->find(key);
  if (it == extra->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------------

std::string UserVisibleError::codeLine() const {
  std::string line = code;
  line += kMiddleDot;
  // If formatting the rid throws, the unformatted rid is used, so a code line is still produced.
  try {
    line += formatRid(rid);
  } catch (...) {
    line += rid;
  }
  return line;
}

std::string UserVisibleError::diagnosticLine(bool chinese) const {
  return formatDiagnosticCodeLine(codeLine(), ridOrigin, chinese);
}

std::string formatDiagnosticCodeLine(const std::string& codeLine, RidOrigin origin, bool chinese) {
  if (chinese) return "诊断码：" + codeLine + (origin == RidOrigin::local ? "（请求未发出）" : "");
  return "Diagnostic code: " + codeLine + (origin == RidOrigin::local ? " (request not sent)" : "");
}

// Replaces the earlier summary. The caller must have set recordedAt, since it is not stamped here
// and recent() measures age from it.
void MiddlewareFailoverSummary::record(MiddlewareFailoverSummary summary) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.failover = std::move(summary);
}

std::optional<MiddlewareFailoverSummary> MiddlewareFailoverSummary::recent() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The limit is 60,000,000 microseconds, and a summary exactly that old has already expired. A
  // recordedAt left at its default, the clock's epoch, counts as expired too.
  if (!s.failover || std::chrono::system_clock::now() - s.failover->recordedAt >= std::chrono::microseconds(60'000'000))
    return std::nullopt;
  return s.failover;
}

void PresentationHooks::install(PresentationHooks hooks) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.hooks = std::move(hooks);
}

// Returns a copy, so the caller runs the functions after the lock is released. A hook may then
// call back into the functions here without deadlocking.
PresentationHooks PresentationHooks::current() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.hooks;
}

// Both lists are updated under one lock, so no reader sees an error under one key before the other
// is written.
void registerUserVisibleError(const UserVisibleError& error) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  putBounded(s.byTrace, error.traceId, error);
  putBounded(s.byCodeLine, error.codeLine(), error);
}

std::optional<UserVisibleError> registeredError(const std::string& traceId) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return lookup(s.byTrace, traceId);
}

bool hasTraceMarker(std::string_view text) { return findDiagnosticCode(text) || findTraceId(text); }

std::optional<std::string> extractDiagnosticCode(std::string_view text) {
  auto m = findDiagnosticCode(text);
  return m ? std::optional<std::string>(m->group) : std::nullopt;
}

// The lookup needs the complete code line. A code without its rid never equals a stored key,
// because codeLine always adds the separator, so such a code comes back as itself.
std::optional<std::string> mappedErrorText(std::string_view text) {
  auto m = findDiagnosticCode(text);
  if (!m) return std::nullopt;
  std::optional<UserVisibleError> e;
  {
    // The lock covers only the lookup, and the text is then built from the copy.
    auto& s = state();
    std::lock_guard lock(s.mutex);
    e = lookup(s.byCodeLine, m->group);
  }
  if (e) return e->codeLine() + "\n" + e->traceId;
  return m->group;
}

std::optional<std::string> extractTraceId(std::string_view text) {
  // A diagnostic code takes precedence, even when a trace id stands earlier in the text.
  if (auto mapped = mappedErrorText(text)) return mapped;
  auto m = findTraceId(text);
  return m ? std::optional<std::string>(m->group) : std::nullopt;
}

std::string appendDiagnosticCode(const std::string& message, const std::string& sourceTag, const std::string& label) {
  // Keeps a message that passes through here twice from gaining a second diagnostic line.
  if (hasTraceMarker(message)) return message;
  const bool chinese = label.find("诊断码") != std::string::npos || label.find("关联ID") != std::string::npos;
  // The message is wrapped as a thrown std::string. presentError runs in full, with journal, trail
  // and hook, and registers the result, so the appended line can later be looked up.
  auto presented = presentError(std::make_exception_ptr(message), sourceTag);
  return message + "\n" + presented.diagnosticLine(chinese);
}

std::string redactNamesInText(std::string_view text) {
  const auto hooks = PresentationHooks::current();
  std::vector<std::string> nodes, subs;
  // If a hook throws, redaction goes on with the names obtained so far. Even with empty lists, the
  // quoted patterns still turn names into "node#?" or "sub#?".
  try {
    if (hooks.nodeNames) nodes = hooks.nodeNames();
    if (hooks.subscriptionNames) subs = hooks.subscriptionNames();
  } catch (...) {
  }
  return redactNamesInText(text, nodes, subs);
}

// Works in two stages. The first two passes go by position and hide any name in a known phrase,
// listed or not; the last pass looks for the listed names inside four kinds of quotes.
std::string redactNamesInText(std::string_view text, const std::vector<std::string>& nodes,
                              const std::vector<std::string>& subs) {
  // node "<name>" after a word boundary
  std::string out = replaceQuoted(
      text,
      [](std::string_view t, std::size_t from) -> std::pair<std::size_t, bool> {
        for (auto at = t.find("node", from); at != std::string_view::npos; at = t.find("node", at + 1)) {
          // Requires a word boundary, so the "node" inside "subnode" is not taken as the keyword.
          if (at > 0 && isIdentifierChar(t[at - 1])) continue;
          std::size_t i = at + 4;
          if (i >= t.size() || !isSpaceChar(t[i])) continue;
          i = skipSpaces(t, i);
          if (i < t.size() && t[i] == '"') return {i + 1, true};
        }
        return {0, false};
      },
      "\"", nodes, "node#");
  const std::string_view blockOpen = "\xE6\x8B\xA6\xE6\x88\xAA\xE8\xA7\x84\xE5\x88\x99\xE2\x80\x9C";  // 拦截规则“
  out = replaceQuoted(
      out,
      [&](std::string_view t, std::size_t from) -> std::pair<std::size_t, bool> {
        auto at = t.find(blockOpen, from);
        return at == std::string_view::npos ? std::pair<std::size_t, bool>{0, false}
                                            : std::pair<std::size_t, bool>{at + blockOpen.size(), true};
      },
      "\xE2\x80\x9D", subs, "sub#");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!nodes[i].empty()) pairs.emplace_back(nodes[i], "node#" + std::to_string(i + 1));
  for (std::size_t j = 0; j < subs.size(); ++j)
    if (!subs[j].empty()) pairs.emplace_back(subs[j], "sub#" + std::to_string(j + 1));
  // Longer names go first, so a shorter one cannot break up a longer one that contains it in
  // quotes. The stable sort keeps list order among equal lengths: a name in both lists becomes
  // node#n, and a duplicate gets its first number, as in aliasOf.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return utf16Length(a.first) > utf16Length(b.first); });
  const std::pair<std::string_view, std::string_view> quotes[] = {
      {"\"", "\""}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}, {"'", "'"}, {"\xE3\x80\x8C", "\xE3\x80\x8D"}};
  for (const auto& [name, alias] : pairs) {
    for (const auto& [open, close] : quotes) {
      // Names are replaced only with their quotes, so a short name does not damage ordinary words
      // that happen to contain it.
      const std::string from = std::string(open) + name + std::string(close);
      const std::string to = std::string(open) + alias + std::string(close);
      // Continues after the inserted alias. A node that is itself named "node#1" and listed first
      // would otherwise be replaced by the same text forever.
      for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
        out.replace(at, from.size(), to);
    }
  }
  return out;
}

json safeFields(const json& map) {
  json out = json::object();
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!isSnakeIdentifier(it.key())) continue;
    const json& v = it.value();
    if (v.is_array()) {
      json list = json::array();
      // Only the first eight elements are examined. One that is refused leaves no gap and is not
      // made up for by the ninth. Nested lists and objects are refused as well.
      for (std::size_t i = 0; i < v.size() && i < 8; ++i)
        if (isSafeScalar(v[i])) list.push_back(v[i]);
      // A list with nothing left is omitted rather than written empty.
      if (!list.empty()) out[it.key()] = std::move(list);
    } else if (isSafeScalar(v)) {
      out[it.key()] = v;
    }
  }
  return out;
}

// The order of steps matters: aliases come before the cleaned text, the message and ids before the
// journal, and registration is last. An exception that reaches the outer handler ends the
// remaining steps, and the caller gets the result as far as it was filled.
UserVisibleError presentError(const std::exception_ptr& failure, std::optional<std::string> scene,
                              const PresentOptions& options) noexcept {
  UserVisibleError result;
  try {
    // One copy serves the whole run, so an install() on another thread cannot mix old and new
    // hooks within one error.
    const PresentationHooks hooks = PresentationHooks::current();
    FailureRef f(failure);

    // 1. host aliases of the API endpoints and middleware relays
    std::vector<std::pair<std::string, std::string>> hosts;
    if (hooks.apiBaseUrls) {
      for (const auto& url : hooks.apiBaseUrls()) {
        QUrl parsed(QString::fromStdString(trimmed(url)), QUrl::StrictMode);
        std::string host = trimmed(parsed.host().toStdString());
        if (!parsed.isValid() || host.empty()) continue;
        // Aliases number distinct hosts: URLs on hosts A, B and A give mw#1 for A and mw#2 for B.
        // Invalid URLs use up no number.
        if (std::none_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == host; }))
          hosts.emplace_back(host, "mw#" + std::to_string(hosts.size() + 1));
      }
    }
    auto aliasOfHost = [&](const std::string& host) -> std::optional<std::string> {
      for (const auto& [h, a] : hosts)
        if (h == host) return a;
      return std::nullopt;
    };

    // 2-4. raw and cleaned texts, entry alias
    const std::string raw = toValidUtf8(rawTextOf(f));
    std::string cleaned = hooks.redact ? hooks.redact(raw, aliasOfHost) : raw;
    // Runs after the redactor and covers hosts it left in place, or the case where none is
    // installed. The search resumes behind the alias just written.
    for (const auto& [host, alias] : hosts)
      for (auto at = findHost(cleaned, host); at != std::string::npos; at = findHost(cleaned, host, at + alias.size()))
        cleaned.replace(at, host.size(), alias);
    cleaned = trimmed(collapseWhitespace(cleaned, " "));
    std::optional<std::string> entryAlias;
    // Searches raw, since cleaned no longer contains the hosts. With several hosts in the text,
    // the first in configuration order wins, not the first in the text.
    for (const auto& [host, alias] : hosts)
      if (findHost(raw, host) != std::string::npos) {
        entryAlias = alias;
        break;
      }

    // 5-13
    const auto failover = MiddlewareFailoverSummary::recent();
    std::string message = userMessageFor(f, failover, raw, cleaned, hosts);
    if (options.withErrorPrefix) message = "错误: " + message;
    const ErrorCategory category = ErrorCategory::of(failure);
    std::optional<std::string> source;
    // The context from the options takes precedence over the scene. A blank scene can still become
    // the source, and the tag below then falls back to a fixed name.
    if (options.context && !trimView(*options.context).empty()) source = options.context;
    else if (scene) source = scene;
    // An id already attached to the failure is kept, so presenting the same failure again shows
    // the same id. Otherwise a new one is made from the source or the category type.
    std::string traceId = attachedTraceId(failure).value_or(std::string());
    if (traceId.empty()) traceId = makeOperationTag(source ? *source : category.type());
    RequestIdRecord rid;
    if (auto attached = attachedRequestId(failure)) {
      rid = *attached;
    } else {
      auto op = hooks.currentOperationId ? hooks.currentOperationId() : std::nullopt;
      // With no attached record, an id is composed here and marked local, which makes the
      // diagnostic line say that the request was not sent.
      rid = {composeRequestId(op.value_or(newOperationId())), RidOrigin::local};
    }
    const std::string code = displayCodeFor(failure, textMember(options.extra, "diagnostic_code"));
    std::string tag = source && !trimView(*source).empty() ? trimmed(*source) : std::string("user-visible-error");
    tag = truncateChars(tag, 96);

    // 14-15
    std::string detail = cleaned.empty() ? std::string("未知错误") : redactNamesInText(cleaned);
    // Cutting comes after the redaction. The other order could slice off a closing quote and leave
    // part of a name unreplaced.
    detail = truncateChars(detail, 512);
    // Later writes to the same key win, so values from options.extra, merged last, override the
    // ones set before them.
    json fields = json::object();
    if (category.subkind()) fields["error_subkind"] = *category.subkind();
    fields["display_code"] = code;
    // The object needs a name of its own: items() refers to it, and a temporary would be gone
    // before the loop body runs.
    const json ridFields = rid.fields();
    for (auto& [k, v] : ridFields.items()) fields[k] = v;
    if (auto skew = ClockSkew::recent()) fields["clock_skew_bucket"] = clockSkewBucket(skew->seconds);
    if (auto* e = f.exactly<EncryptedHttpException>()) {
      if (e->relayReason()) fields["mw_reason"] = *e->relayReason();
      if (e->reason()) fields["plain_reason"] = *e->reason();
      if (e->retryAfterSeconds()) fields["retry_after_s"] = *e->retryAfterSeconds();
    }
    // Collected apart from fields so that safeFields can filter the whole set before it is merged.
    json failoverFields = json::object();
    if (auto* e = f.exactly<EncryptedHttpException>()) {
      failoverFields["code"] = e->code();
      if (e->httpStatus()) failoverFields["http_status"] = *e->httpStatus();
      failoverFields["business_response"] = e->isBusinessError();
      failoverFields["untrusted_response"] = e->integrityFailure();
      failoverFields["local_clock_skew"] = e->clockSkew();
    } else if (auto* a = f.exactly<AuthApiException>()) {
      failoverFields["code"] = a->code();
      if (a->httpStatus()) failoverFields["http_status"] = *a->httpStatus();
      failoverFields["business_response"] = a->businessResponse();
      failoverFields["untrusted_response"] = a->untrustedResponse();
    } else if (auto* r = f.exactly<RhttpNetworkException>()) {
      failoverFields["transient_tunnel_state"] = r->transient();
    }
    static const std::vector<std::string> transportTypes = {
        "encrypted_http", "panel_api", "rhttp_network", "request_uncertain", "api_reality_fallback_disabled",
        "device_limit",   "device_kicked", "socket",    "tls",               "timeout",
        "http"};
    // Failover data is added only for these transport categories, so an unrelated error soon after
    // a failover does not carry its numbers.
    if (std::find(transportTypes.begin(), transportTypes.end(), category.type()) != transportTypes.end()) {
      if (entryAlias) failoverFields["mw_alias"] = *entryAlias;
      if (failover) {
        // The recorded attempts take precedence over the counter, which is used only when the list
        // is empty.
        failoverFields["failover_tried"] =
            failover->attempts.empty() ? failover->candidatesTried : static_cast<int>(failover->attempts.size());
        failoverFields["failover_total"] = failover->totalCandidates;
        failoverFields["dns_failed"] = failover->dnsFailures;
        failoverFields["failover_http_seen"] = failover->httpStatusSeen;
        if (!failover->attempts.empty()) {
          json list = json::array();
          for (std::size_t i = 0; i < failover->attempts.size() && i < 8; ++i) list.push_back(failover->attempts[i]);
          failoverFields["failover_attempts"] = std::move(list);
        }
      }
    }
    const json safeFailover = safeFields(failoverFields);
    for (auto& [k, v] : safeFailover.items()) fields[k] = v;
    if (options.extra) {
      const json safeExtra = safeFields(*options.extra);
      for (auto& [k, v] : safeExtra.items()) fields[k] = v;
    }

    // 16. journal
    const std::string origin(enumName(rid.origin));
    if (hooks.errorJournalAppend) {
      // A journal hook that throws must not stop the trail, the other hook or the result.
      try {
        hooks.errorJournalAppend(tag, "trace_id=" + traceId + " code=" + code + " rid=" + rid.rid + " rid_origin=" +
                                          origin + " type=" + category.label() + " detail=" + detail);
      } catch (...) {
      }
    }
    // 17. error trail
    if (DiagTrail* trail = DiagTrail::installed()) {
      ErrorTrailEntry entry;
      entry.context = tag;
      entry.code = code;
      entry.kind = category.type();
      entry.stage = textMember(options.extra, "stuck_stage");
      // Used only when "stuck_stage" is absent or not a string.
      if (!entry.stage) entry.stage = textMember(options.extra, "startup_stage");
      // Read back from fields, so a reason supplied through options.extra counts too.
      entry.reason = textMember(fields, "mw_reason");
      // Takes the whole rid when it is shorter than ten characters; substr does not throw here.
      entry.opId = rid.rid.substr(0, 10);
      entry.rid = rid.rid;
      entry.ridOrigin = origin;
      entry.visible = true;
      json d = fields;
      // The entry already carries these values in members of its own, so they are left out of its
      // detail.
      for (const char* k : {"display_code", "rid", "op_id", "rid_origin", "mw_reason"}) d.erase(k);
      entry.detail = std::move(d);
      recordErrorBreadcrumb(*trail, entry);
    }
    // 18. operational error hook
    if (hooks.operationalError) {
      try {
        hooks.operationalError(traceId, tag, category.type(), detail,
                               fields.empty() ? std::nullopt : std::optional<json>(fields));
      } catch (...) {
      }
    }

    // 19. details
    result = {message, traceId, "", code, rid.rid, rid.origin};
    std::vector<std::string> lines;
    if (scene && !trimView(*scene).empty()) lines.push_back("场景: " + trimmed(*scene));
    if (entryAlias) lines.push_back("入口: " + *entryAlias);
    lines.push_back(result.diagnosticLine(true));
    lines.push_back("trace_id: " + traceId);
    lines.push_back("错误类型: " + category.label());
    if (auto* e = f.exactly<EncryptedHttpException>()) lines.push_back("status: " + std::to_string(e->code()));
    else if (auto* a = f.exactly<AuthApiException>()) lines.push_back("status: " + std::to_string(a->code()));
    // Unlike the fields above, this line appears for any category while a summary is recent, for
    // example "尝试入口数: 2/3 (DNS 失败 1)".
    if (failover) {
      std::string line = "尝试入口数: " + std::to_string(failover->candidatesTried) + "/" +
                         std::to_string(failover->totalCandidates);
      if (failover->dnsFailures > 0) line += " (DNS 失败 " + std::to_string(failover->dnsFailures) + ")";
      lines.push_back(line);
    }
    lines.push_back("详情: " + (cleaned.empty() ? std::string("未知错误") : cleaned));
    // The newline goes before each line but the first, so the text has none at its end.
    for (std::size_t i = 0; i < lines.size(); ++i) result.details += (i ? "\n" : "") + lines[i];

    // 20
    registerUserVisibleError(result);
  } catch (...) {
    // An exception before step 19 leaves the result empty, and the caller then gets this message
    // and code with no trace id or rid. Fields that were already filled are kept.
    if (result.message.empty()) result.message = "操作失败，请稍后重试";
    if (result.code.empty()) result.code = "KQ-C000";
  }
  return result;
}

}  // namespace kq
