/*
 * Turns a crash into a redacted, size-limited JSON file and later uploads the waiting files. A
 * capture passes the duplicate check, has its texts redacted and then cut, and is written under a
 * crash id that is also the file name. The upload pass reads the files back one after another,
 * rebuilds those of the older format, and deletes a file once its upload has returned without an
 * error. What is not accepted stays on disk for a later pass until the age-based cleanup removes
 * it. The duplicate table and the id counter live in memory, so they start afresh with each
 * service object.
 */
#include "client/telemetry/crash_report.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <algorithm>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/build_commit.h"
#include "client/foundation/build_config.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// The limits named Chars count UTF-16 units, not bytes; kExtraBytes counts the bytes of the
// serialized JSON. A cut text can exceed its limit by the length of the truncation marker.
constexpr std::size_t kStackChars = 4096;
constexpr std::size_t kMessageChars = 2048;
constexpr std::size_t kBreadcrumbChars = 2048;
constexpr std::size_t kDedupeChars = 80;
constexpr std::size_t kMaxRecent = 64;
constexpr std::size_t kExtraKeys = 64;
constexpr std::size_t kExtraBytes = 16384;
constexpr std::size_t kValueChars = 512;
constexpr std::size_t kKeyChars = 64;
constexpr std::size_t kNestedItems = 32;
constexpr int kNestedDepth = 3;
constexpr std::size_t kStoreSummaryChars = 200;
constexpr std::size_t kStoreStateChars = 500;
// Longest wait of a capture for the tunnel's answer, so that a hanging check cannot hold back the
// report.
constexpr auto kTunnelCheck = std::chrono::milliseconds(500);

// A function-local static is built on first use, so a provider can be set even during static
// initialization. It is shared by the whole process and empty until set.
CrashReport::SummaryProvider& summarySlot() {
  static CrashReport::SummaryProvider slot;
  return slot;
}

QRegularExpression pattern(const char* text, QRegularExpression::PatternOptions options = {}) {
  return QRegularExpression(QString::fromUtf8(text), options);
}

// The patterns depend on the order in which redact() applies them, and the last one marks text to
// keep rather than to replace.
struct CrashPatterns {
  QRegularExpression email = pattern(R"re([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})re");
  QRegularExpression ipv4 = pattern(R"re(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)re");
  QRegularExpression ipv6 = pattern(R"re((?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})re");
  QRegularExpression windowsHome = pattern(R"re([A-Z]:\\Users\\[^\\]+)re");
  QRegularExpression unixHome = pattern(R"re(/(?:Users|home)/[^/\s]+)re");
  // Takes the key word along with its value: "password: abc" becomes "<REDACTED>" as a whole.
  QRegularExpression secret =
      pattern(R"re((?:token|key|password|secret|credential|auth|bearer)[\s]*[=:]\s*\S+)re",
              QRegularExpression::CaseInsensitiveOption);
  QRegularExpression uuid = pattern(R"re([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})re",
                                    QRegularExpression::CaseInsensitiveOption);
  // Any run of 7 to 15 digits counts as a phone number, which would also hit addresses in stack
  // traces; hence the protected tokens below.
  QRegularExpression phone = pattern(R"re((?:\+?\d{1,3}[-. ]?)?\d{7,15})re");
  // Stack-frame address lines, build ids, image bases and hexadecimal numbers keep their digits.
  QRegularExpression protectedToken = pattern(
      R"re(^[ \t]*#[0-9]{1,4}[ \t]+abs[ \t]+[0-9a-fA-F]{16}[ \t]+virt[ \t]+[0-9a-fA-F]{16}\b|^[ \t]*build_id:[ \t]*'[0-9a-fA-F]{32,64}'|\b(?:isolate_dso_base|vm_dso_base|isolate_instructions|vm_instructions):[ \t]*[0-9a-fA-F]{8,16}\b|\b0x[0-9a-fA-F]+\b)re",
      QRegularExpression::MultilineOption);

  // Compiled once on first use, since building the expressions for every redaction would be
  // costly.
  static const CrashPatterns& get() {
    static const CrashPatterns patterns;
    return patterns;
  }
};

// Cuts the clock time out of the ISO text: "2023-11-14T22:13:20.123Z" gives "22:13:20".
std::string timeText(std::chrono::system_clock::time_point time) { return formatIsoUtc(time).substr(11, 8); }

std::string breadcrumbTrail() {
  std::string trail;
  for (const auto& crumb : DiagBreadcrumbs::instance().entries()) {
    std::string line = timeText(crumb.time) + " [" + crumb.category + "] " + crumb.message + "\n";
    // Stops at the first line that does not fit instead of skipping it, so the trail holds whole
    // lines without a gap in between.
    if (utf16Length(trail) + utf16Length(line) > kBreadcrumbChars) break;
    trail += line;
  }
  return trail;
}

// Declared ahead because maps and values clean each other recursively.
json sanitizeValue(const json& value, int depth);

json sanitizeMap(const json& map, int depth) {
  json out = json::object();
  std::size_t taken = 0;
  for (const auto& [key, value] : map.items()) {
    // The top level is not capped here: boundedExtra() must first move its priority keys to the
    // front, or a cap could drop them. Nested maps stop after 32 items.
    if (depth > 0 && taken++ >= kNestedItems) break;
    // Keys are redacted as well, since they may hold personal data. Two keys that become equal
    // this way share one entry, and the later value wins.
    out[CrashReport::truncate(CrashReport::redact(key), kKeyChars)] = sanitizeValue(value, depth + 1);
  }
  return out;
}

json sanitizeValue(const json& value, int depth) {
  if (value.is_null() || value.is_number() || value.is_boolean()) return value;
  if (value.is_string()) return CrashReport::truncate(CrashReport::redact(value.get_ref<const std::string&>()), kValueChars);
  // Scalars and strings have been handled above, so they survive at any depth reached. In
  // {"a":{"b":{"c":{}}}} the value of "a" has depth 1, that of "b" 2 and that of "c" 3, so the
  // last is replaced by this note.
  if (depth >= kNestedDepth) return "[nested data omitted]";
  if (value.is_object()) return sanitizeMap(value, depth);
  if (value.is_array()) {
    json out = json::array();
    for (std::size_t i = 0; i < value.size() && i < kNestedItems; ++i) out.push_back(sanitizeValue(value[i], depth + 1));
    return out;
  }
  return CrashReport::truncate(CrashReport::redact(value.dump()), kValueChars);
}

// Builds "summary events=w1 w2(x3)", where (x3) marks a warning that occurred three times. The
// part taken from the trouble's summary is cut first, so that it leaves room for warnings.
std::string storeState(const SecureStoreTrouble& trouble) {
  std::string state = truncateUtf16(trouble.summary, kStoreSummaryChars);
  if (trouble.warnings.empty()) return state;
  // The newest warnings are chosen while they fit, then listed oldest first.
  std::vector<std::string> chosen;
  // The 8 are the characters of " events=", counted up front so that the finished text stays
  // within 500.
  std::size_t length = utf16Length(state) + 8;
  for (auto it = trouble.warnings.rbegin(); it != trouble.warnings.rend(); ++it) {
    std::string item = it->first + (it->second > 1 ? "(x" + std::to_string(it->second) + ")" : "");
    // The extra 1 is the space between two items, which the first one does not need.
    const std::size_t added = utf16Length(item) + (chosen.empty() ? 0 : 1);
    if (length + added > kStoreStateChars) break;
    length += added;
    chosen.push_back(std::move(item));
  }
  std::string listed;
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) listed += (listed.empty() ? "" : " ") + *it;
  return state + " events=" + listed;
}

// The default error handler throws on bytes that are not UTF-8; this one puts replacement
// characters in their place.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The priority keys first, then cut from the end to 64 keys and 16384 bytes of JSON.
json boundedExtra(const json& extra) {
  const json clean = sanitizeMap(extra.is_object() ? extra : json::object(), 0);
  json ordered = json::object();
  for (const char* key : {"crash_type", "kill_class", "process_exit_reason", "process_exit_reason_code",
                          "process_exit_status", "process_exit_importance", "process_exit_pss_kb", "process_exit_rss_kb",
                          "detection_method", "exit_time_source", "rom", "manufacturer", "brand"})
    if (clean.contains(key)) ordered[key] = clean[key];
  // The remaining keys follow in their original order, which makes the last ones the first to go
  // below.
  for (const auto& [key, value] : clean.items())
    if (!ordered.contains(key)) ordered[key] = value;
  // The size is measured again after each removal, as one large value may be enough to get under
  // the limit. With 70 small keys the last six go.
  while (!ordered.empty() && (ordered.size() > kExtraKeys || compact(ordered).size() > kExtraBytes))
    ordered.erase(std::prev(ordered.end()).key());
  return ordered;
}

// An empty message becomes JSON null, so the field is still there. Both redactions run before the
// cut, so that a name or address at the limit is seen whole.
json messageText(std::string_view text) {
  if (text.empty()) return nullptr;
  return CrashReport::truncate(redactNamesInText(CrashReport::redact(text)), kMessageChars);
}

// A stored field as text: what is not one is taken in its JSON form, so nothing escapes redaction.
std::string textOf(const json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : compact(*it);
}

// Reports of the earlier local queue carry an ISO time; the upload takes Unix seconds.
std::optional<std::int64_t> legacySeconds(const json& report) {
  const auto it = report.find("timestamp");
  if (it == report.end()) return std::nullopt;
  // A whole number is taken to be Unix seconds already. Text such as "2026-12-14T17:17:11Z" is
  // parsed to 1797268631; any other type or an invalid time gives none, and the report then goes
  // without a timestamp.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  const QDateTime time = QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
  if (!time.isValid()) return std::nullopt;
  return time.toSecsSinceEpoch();
}

// These files were stored in clear, so the report is rebuilt from known fields, each redacted and
// limited like a new one; other fields are not carried over. A missing or empty type becomes
// "unknown", and the file stem serves as crash id, so repeated uploads of a file share it.
json legacyReport(const json& stored, const std::string& stem) {
  const auto type = stored.find("crash_type");
  const bool named = type != stored.end() && type->is_string() && !type->get_ref<const std::string&>().empty();
  json report{{"crash_type", named ? CrashReport::redact(type->get_ref<const std::string&>()) : "unknown"},
              {"stack_trace", CrashReport::redactedStack(textOf(stored, "stack_trace"))},
              {"error_message", messageText(textOf(stored, "error_message"))}};
  if (const auto seconds = legacySeconds(stored)) report["timestamp"] = *seconds;
  const std::string crumbs = CrashReport::truncate(CrashReport::redact(textOf(stored, "breadcrumbs")), kBreadcrumbChars);
  if (!crumbs.empty()) report["breadcrumbs"] = crumbs;
  const auto extra = stored.find("extra");
  if (extra != stored.end()) {
    json bounded = boundedExtra(*extra);
    if (!bounded.empty()) report["extra"] = std::move(bounded);
  }
  report["crash_id"] = stem;
  return report;
}

}  // namespace

std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Matches hidden names such as ".crash_17.json.tmp" for the prefix "crash_". The length test comes
// first because front() on an empty name is undefined.
bool isStrayTemporary(std::string_view name, std::string_view prefix) {
  return name.size() > 1 && name.front() == '.' && name.substr(1).starts_with(prefix) && name.ends_with(".tmp");
}

void setCrashStepHookForTesting(std::function<void(std::string_view step)> hook) { stepHook() = std::move(hook); }

// Does nothing unless a test has set a hook. The step names are a contract with the tests that
// kill a process at a chosen step, so renaming one breaks them.
void crashStep(std::string_view step) {
  if (stepHook()) stepHook()(step);
}

void CrashReport::captureDetached(CrashCapture report, std::string what) {
  // The lambda captures nothing on purpose: its object dies at the end of this statement, while
  // parameters live on in the coroutine frame. `self` is a reference, so the service must outlive
  // the detached task.
  spawnDetached([](CrashReport& self, CrashCapture r) -> QCoro::Task<void> { co_await self.capture(std::move(r)); }(
                    *this, std::move(report)),
                std::move(what));
}

void CrashReport::setSummaryProvider(SummaryProvider provider) { summarySlot() = std::move(provider); }

// Adds the provider's values where the caller has none: keys already in `extra` win and nulls are
// skipped. Non-object input is treated as empty.
json CrashReport::withSummary(json extra) {
  if (!extra.is_object()) extra = json::object();
  if (!summarySlot()) return extra;
  try {
    const json summary = summarySlot()();
    if (!summary.is_object()) return extra;
    for (const auto& [key, value] : summary.items())
      if (!value.is_null() && !extra.contains(key)) extra[key] = value;
  } catch (...) {
    // A summary is an extra; the report goes out without it.
  }
  return extra;
}

// The marker comes on top of the limit: a stack cut at 4096 units can end up 14 longer.
std::string CrashReport::truncate(std::string_view text, std::size_t limit) {
  if (utf16Length(text) <= limit) return std::string(text);
  return truncateUtf16(text, limit) + "...[truncated]";
}

// Redacted before the cut: a detail that straddles the limit would lose the end its pattern needs.
std::string CrashReport::redactedStack(std::string_view text) { return truncate(redact(text), kStackChars); }

std::string CrashReport::redact(std::string_view text) {
  const auto& p = CrashPatterns::get();
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Fixed forms go before the loose phone pattern: a UUID's last group may be twelve digits, which
  // would otherwise be taken for a phone number and leave the rest of the UUID readable.
  s.replace(p.email, QStringLiteral("<EMAIL>"));
  s.replace(p.ipv4, QStringLiteral("<IP>"));
  s.replace(p.ipv6, QStringLiteral("<IPv6>"));
  s.replace(p.windowsHome, QStringLiteral("C:\\Users\\<USER>"));
  s.replace(p.unixHome, QStringLiteral("/Users/<USER>"));
  s.replace(p.secret, QStringLiteral("<REDACTED>"));
  s.replace(p.uuid, QStringLiteral("<UUID>"));
  QString out;
  qsizetype last = 0;
  // Copies the text from `last` up to `end` with phone numbers replaced. It works on a copy, so
  // the match positions in `s` stay right throughout the loop.
  const auto phones = [&](qsizetype end) {
    QString gap = s.mid(last, end - last);
    gap.replace(p.phone, QStringLiteral("<PHONE>"));
    out += gap;
  };
  // Protected tokens are copied unchanged and just the gaps between them are searched: in
  // "0x12345678 call 12345678" the first number stays and the second becomes "<PHONE>".
  for (auto it = p.protectedToken.globalMatch(s); it.hasNext();) {
    const auto match = it.next();
    phones(match.capturedStart());
    out += match.captured();
    last = match.capturedEnd();
  }
  // The text after the last token, or the whole text when there was none.
  phones(s.size());
  return out.toStdString();
}

json sanitizeCrashExtra(json extra, const std::optional<SecureStoreTrouble>& trouble) {
  if (!extra.is_object()) extra = json::object();
  // A state the caller supplied is kept, and then no launch id is added either, so the two are not
  // mixed from different sources.
  if (trouble && !extra.contains("secure_storage_state")) {
    extra["secure_storage_state"] = storeState(*trouble);
    if (!extra.contains("launch_id")) extra["launch_id"] = trouble->launchId;
  }
  // The summary is merged before the bounding, so its values are redacted and count towards the
  // limits too.
  return boundedExtra(CrashReport::withSummary(std::move(extra)));
}

// Throws on malformed JSON or a non-object; uploadPending() catches that and leaves the file.
// Reports under other names than "report_" were redacted when written and pass unchanged, apart
// from a missing crash id.
json readPendingReport(std::string_view bytes, const std::string& stem) {
  json report = json::parse(bytes);
  if (!report.is_object()) throw std::runtime_error("not a report");
  if (stem.starts_with("report_")) return legacyReport(report, stem);
  if (!report.contains("crash_id")) report["crash_id"] = stem;
  return report;
}

CrashReportService::CrashReportService(CrashReportEnvironment environment, Clock& clock)
    : env_(std::move(environment)), clock_(clock) {}

const std::filesystem::path& CrashReportService::crashDir() {
  // The flag is set after the call, so a failure that throws is tried again next time.
  if (!dirReady_) {
    ensurePrivateDir(env_.folder);
    dirReady_ = true;
  }
  return env_.folder;
}

// Does not create the folder; one that cannot be opened counts as empty. The order is whatever the
// file system gives, so a caller that needs the oldest must sort.
std::vector<std::filesystem::path> CrashReportService::pendingReports() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(env_.folder, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    std::error_code typeError;
    if (entry.is_regular_file(typeError) && entry.path().string().ends_with(".json")) out.push_back(entry.path());
  }
  return out;
}

// Keeps the table at 64 entries at most. Expired ones go first, as they no longer suppress
// anything; if that is not enough, the oldest go: with 65 live entries just index 0 satisfies i +
// 64 < 65.
void CrashReportService::remember(const std::string& key, std::chrono::steady_clock::time_point now) {
  recentCrashes_[key] = now;
  if (recentCrashes_.size() <= kMaxRecent) return;
  std::erase_if(recentCrashes_, [&](const auto& entry) { return now - entry.second >= kDedupeWindow; });
  if (recentCrashes_.size() <= kMaxRecent) return;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> byTime;
  for (const auto& [k, t] : recentCrashes_) byTime.emplace_back(t, k);
  std::sort(byTime.begin(), byTime.end());
  for (std::size_t i = 0; i + kMaxRecent < byTime.size(); ++i) recentCrashes_.erase(byTime[i].second);
}

// Three answers: true, false, or none when there is no check or it failed. A check that runs out
// of time counts as tunnel down, not as unknown.
QCoro::Task<std::optional<bool>> CrashReportService::tunnelState() {
  if (!env_.tunnelActive) co_return std::nullopt;
  try {
    co_return co_await withTimeout(env_.tunnelActive(), kTunnelCheck, clock_);
  } catch (const TimeoutException&) {
    co_return false;
  } catch (const std::exception& e) {
    appLog("[CrashReport] Failed to check tunnel status: " + errorText(e));
    co_return std::nullopt;
  }
}

QCoro::Task<bool> CrashReportService::capture(CrashCapture report) {
  const auto now = clock_.monotonicNow();
  // Type plus the first 80 units of the trimmed message, so repeats that differ just further on
  // count as the same crash. The monotonic clock keeps the window right when the system time is
  // changed.
  const std::string key = report.crashType + "|" + truncateUtf16(trimmed(report.errorMessage), kDedupeChars);
  if (const auto it = recentCrashes_.find(key); it != recentCrashes_.end() && now - it->second < kDedupeWindow) {
    appLog("[CrashReport] Deduped repeat crash within window: " + report.crashType);
    co_return true;
  }
  // Noted before the first suspension, so that a repeat arriving while this capture waits for the
  // tunnel is already recognized.
  remember(key, now);
  try {
    const std::string breadcrumbs = redact(report.breadcrumbs ? *report.breadcrumbs : breadcrumbTrail());
    const json extra =
        sanitizeCrashExtra(std::move(report.extra), env_.secureStoreTrouble ? env_.secureStoreTrouble() : std::nullopt);
    auto pending = pendingReports();
    crashDir();
    // Makes room for the new report by deleting one file. Names starting with "crash_" carry
    // milliseconds of equal width, so the first in sort order is the oldest of them. A failed
    // removal is ignored, since the new report matters more.
    if (pending.size() >= kMaxPending) {
      std::sort(pending.begin(), pending.end());
      std::error_code ec;
      std::filesystem::remove(pending.front(), ec);
    }
    const std::string stack = redactedStack(report.stackTrace);
    const json message = messageText(report.errorMessage);
    // The only wait in the capture. Breadcrumbs, extras and texts are gathered before it, so they
    // show the state at the crash and not half a second later.
    const std::optional<bool> tunnel = co_await tunnelState();

    const auto wall = clock_.now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    // The counter separates crashes within one millisecond: crash_1700000000999_0 and
    // crash_1700000000999_1.
    const std::string crashId = "crash_" + std::to_string(ms) + "_" + std::to_string(counter_++);
    json record{{"crash_type", report.crashType}, {"stack_trace", stack}, {"error_message", message}};
    record.update(identityFields());
    record["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    // Left out when unknown, so a reader can tell "down" from "not known".
    if (tunnel) record["tunnel_connected"] = *tunnel;
    if (!breadcrumbs.empty()) record["breadcrumbs"] = breadcrumbs;
    if (!extra.empty()) record["extra"] = extra;
    record["crash_id"] = crashId;
    const auto file = crashDir() / (crashId + ".json");
    // Error texts and paths may carry bytes that are not UTF-8; they are replaced, never the report lost.
    writeFileAtomic(file, compact(record));
    // Reached once the file is written; a process killed from here on leaves a report that the
    // next run can upload.
    crashStep("capture_written");
    appLog("[CrashReport] Crash recorded: " + report.crashType + " -> " + file.string());
    co_return true;
  } catch (const std::exception& e) {
    appLog("[CrashReport] Failed to record crash: " + errorText(e));
  }
  co_return false;
}

// Stored with the report at capture time, because a later upload may come from a newer build than
// the one that crashed. Missing providers give empty text.
json CrashReportService::identityFields() const {
  return json{{"app_version", std::string(build::kAppVersion)},
              {"build_number", std::string(build::kBuildNumber)},
              {"build_commit", std::string(build::buildCommit())},
              {"core_hash", std::string(build::kCoreHash)},
              {"platform", env_.platform},
              {"os_version", env_.osVersion ? env_.osVersion() : std::string()},
              {"device_id", env_.deviceId ? env_.deviceId() : std::string()}};
}

// The task keeps using this service after the call returns, so the service must outlive it.
void CrashReportService::uploadPendingReports() { spawnDetached(uploadPending(), "crash report upload"); }

QCoro::Task<void> CrashReportService::uploadPending() {
  try {
    const auto pending = pendingReports();
    if (pending.empty()) {
      appLog("[CrashReport] No pending reports");
      co_return;
    }
    appLog("[CrashReport] Found " + std::to_string(pending.size()) + " pending reports");
    for (const auto& file : pending) {
      // Reset per file: one that is unreadable or malformed is logged and kept, and the loop goes
      // on with the next.
      std::string failure;
      try {
        const auto bytes = readFileBytes(file);
        if (!bytes) throw std::runtime_error("unreadable");
        json report = readPendingReport(*bytes, file.stem().string());
        if (co_await uploadReport(std::move(report))) {
          crashStep("report_upload_accepted");
          // Deleted after acceptance, not before: a kill in between means a second upload under
          // the same crash id rather than a lost report. If the removal throws, the file stays as
          // well and is sent again.
          std::filesystem::remove(file);
          appLog("[CrashReport] Report uploaded and deleted: " + file.string());
        }
      } catch (const std::exception& e) {
        failure = errorText(e);
      }
      if (!failure.empty()) appLog("[CrashReport] Failed to upload report " + file.string() + ": " + failure);
    }
  } catch (const std::exception& e) {
    appLog("[CrashReport] Failed to process pending reports: " + errorText(e));
  }
}

// Turns any standard exception into false, which tells the caller to keep the file.
QCoro::Task<bool> CrashReportService::uploadReport(json report) {
  std::string failure;
  try {
    const std::string deviceId = env_.deviceId ? env_.deviceId() : std::string();
    const auto platform = report.find("platform");
    // The platform noted at capture takes precedence; rebuilt older reports have none and fall
    // back to the current one.
    const std::string os = platform != report.end() && platform->is_string() ? platform->get<std::string>() : env_.platform;
    json params = env_.uploadParams(report, deviceId, os);
    appLog("[CrashReport] Uploading via v2 query");
    co_await env_.reportCrash(std::move(params));
    co_return true;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  appLog("[CrashReport] Upload failed: " + failure);
  co_return false;
}

// Deletes regular files the filter accepts whose last change lies before the cutoff; one exactly
// at it stays. A missing folder is no error, but an exception ends the sweep, leaving the rest for
// a later call.
void CrashReport::cleanupOld(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff,
                             const std::function<bool(const std::string&)>& nameFilter, const std::string& label) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !nameFilter(name)) continue;
      // File times have their own clock with a possibly different epoch, so they are converted
      // before the comparison.
      const auto modified = std::chrono::file_clock::to_sys(entry.last_write_time());
      if (modified >= cutoff) continue;
      std::filesystem::remove(entry.path());
      appLog("[CrashReport] Cleaned up old " + label + ": " + entry.path().string());
    }
  } catch (const std::exception& e) {
    appLog("[CrashReport] Cleanup of " + dir.string() + " failed: " + errorText(e));
  }
}

// Bounds how long a report that cannot be uploaded stays on disk, and removes temporaries left by
// an interrupted write, which pendingReports() does not pick up.
void CrashReportService::cleanupOld() {
  CrashReport::cleanupOld(env_.folder, clock_.now() - kMaxAge,
                          [](const std::string& name) { return name.ends_with(".json") || isStrayTemporary(name, ""); },
                          "Quib report");
}

}  // namespace kq
