/*
 * Turns what the core reports about a failure into texts for people and short codes for records.
 * classifyCoreFailure reads the runtime status, redacts its message and detail texts, stores a
 * startup snapshot in LastConnectFailure and picks the wording by error class. LastConnectFailure
 * keeps the latest outcome behind a mutex: a failure is stored by a separate call to record, and
 * markConnected clears it but keeps the snapshot. The bucket, summary and service-paused functions
 * hold no state of their own.
 */
#include "client/connection/core_failure.h"

#include <array>
#include <utility>
#include <vector>

#include "client/connection/records/core_values.h"
#include "client/foundation/classify/client_error_code.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// Gives a shared null when the map is not an object or lacks the key, so lookups can be chained
// without checks. Otherwise the reference points into `map`, which must outlive it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& map, const char* key) {
  static const nlohmann::ordered_json none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::optional<std::string> redacted(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return LogRedactor::redact(*text);
}

// ^[a-z][a-z0-9_]{0,63}$ after trimming; none otherwise.
std::optional<std::string> identifierOrNone(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = trimmed(*value);
  // The empty test must precede front(). As an example, " auth_or_policy " passes as
  // "auth_or_policy", while "Auth" and "2nd_try" give none.
  if (text.empty() || text.size() > 64 || text.front() < 'a' || text.front() > 'z') return std::nullopt;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return text;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Keeps a reference to the clock, which must outlive this object.
LastConnectFailure::LastConnectFailure(Clock& clock) : clock_(clock) {}

LastConnectFailure& LastConnectFailure::instance() {
  static LastConnectFailure failures;
  return failures;
}

void LastConnectFailure::record(std::string_view message, std::optional<std::string> detail,
                                std::optional<std::string> stage) {
  detail = nonEmpty(std::move(detail));
  std::string classified = detail.value_or("");
  // The detail goes first: "dial timeout" with the message "Connect failed" is classified as "dial
  // timeout | Connect failed".
  if (!message.empty()) classified += (classified.empty() ? "" : " | ") + std::string(message);
  const ClientErrorCode code = classifyClientError(classified);

  // Taken after classification, so the lock covers just the field writes, and a reader gets the
  // fields of one failure together.
  std::lock_guard lock(mutex_);
  record_.code = code.code;
  record_.slug = code.slug;
  // The detail stands in for an empty message; with both empty the field is none. The startup
  // snapshot is left as it was.
  record_.message = !message.empty() ? std::optional<std::string>(std::string(message)) : detail;
  record_.stage = nonEmpty(std::move(stage));
  record_.at = clock_.now();
  record_.state = "failed";
}

void LastConnectFailure::recordStartupSnapshot(std::optional<std::string> errorClass, std::optional<std::string> stage) {
  // Values that are not plain identifiers become none, which keeps free text out of the snapshot.
  StartupFailureSnapshot snapshot{identifierOrNone(errorClass), identifierOrNone(stage), clock_.now()};
  std::lock_guard lock(mutex_);
  record_.startupSnapshot = std::move(snapshot);
}

void LastConnectFailure::markConnected() {
  std::lock_guard lock(mutex_);
  // Set aside before the reset below, which would otherwise erase it together with the old
  // failure.
  auto snapshot = std::move(record_.startupSnapshot);
  record_ = Record{};
  record_.state = "connected";
  record_.startupSnapshot = std::move(snapshot);
}

LastConnectFailure::Record LastConnectFailure::current() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it without locking.
  return record_;
}

std::string classifyCoreFailure(const nlohmann::ordered_json& coreLastError, std::string_view fallback,
                                const std::optional<nlohmann::ordered_json>& runtimeStatus,
                                LastConnectFailure& failures) {
  static const nlohmann::ordered_json none;
  const nlohmann::ordered_json& status = runtimeStatus ? *runtimeStatus : none;
  const auto errorClass = stringOrNull(member(status, "last_error_class"));
  const auto message = redacted(stringOrNull(member(status, "last_error_message")));
  const nlohmann::ordered_json& snapshot = member(status, "last_startup_snapshot");
  const auto stage = stringOrNull(member(snapshot, "stage"));
  const auto detail = redacted(stringOrNull(member(snapshot, "detail")));
  const auto core = redacted(stringOrNull(coreLastError));

  // Runs before the first return, so every call replaces the snapshot, even without a status
  // document; class and stage are then none.
  failures.recordStartupSnapshot(errorClass, stage);

  // The status message takes precedence over the core's own error in the class-specific texts
  // below.
  const std::optional<std::string> details = message ? message : core;
  const std::string fallbackText(fallback);
  // An absent class equals none of these names and falls through to the general text, as an
  // unknown class does.
  if (errorClass == "retryable_warmup")
    return details ? "Core warmup timed out. Retry this node once. Details: " + *details
                   : "Core warmup timed out. Retry this node once.";
  if (errorClass == "capability_missing")
    return details.value_or("This node requires a capability that is not available in this app version.");
  if (errorClass == "route_fallback_recommended")
    return details ? "This route failed. Try another node or route mode. Details: " + *details
                   : "This route failed. Try another node or route mode.";
  if (errorClass == "auth_or_policy") return details.value_or("Connection blocked by account, device, or policy state.");
  if (errorClass == "fatal_config") return details.value_or(fallbackText);

  std::vector<std::string> parts;
  if (message) parts.push_back(*message);
  // Compared after redaction, so the same text from both sources appears once.
  if (core && core != message) parts.push_back(*core);
  // The detail is shown just in company with a stage. With fallback "Start failed", message "a",
  // core error "b", stage "dial" and detail "d", the result is "Start failed. a | b | stage=dial
  // (d)".
  if (stage) parts.push_back("stage=" + *stage + (detail ? " (" + *detail + ")" : ""));
  if (parts.empty()) return fallbackText;
  std::string text = fallbackText + ". ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " | " : "") + parts[i];
  return text;
}

std::optional<std::string> briselErrorBucket(const std::optional<std::string>& coreLastError) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBuckets{{
      {"brisel outbound: tls.publicKey", "brisel_publickey_invalid"},
      {"brisel outbound: tls.shortId required when publicKey set", "brisel_reality_missing_shortid"},
      {"brisel outbound: tls.sni required", "brisel_missing_sni"},
      {"brisel outbound: master_key_hex", "brisel_masterkey_invalid"},
      {"brisel outbound: user_id_hex", "brisel_userid_invalid"},
      {"brisel outbound: tls.h2InitialWindowSize=", "brisel_h2_window_oob"},
      {"brisel outbound: unknown transport_pref entry", "brisel_unknown_transport"},
      {"brisel outbound: no transports available", "brisel_no_transports"},
  }};
  if (!coreLastError || coreLastError->empty()) return std::nullopt;
  // A case-sensitive search anywhere in the text, so a prefix added by the core does no harm. The
  // first matching row wins; a text without a match gives none.
  for (const auto& [text, bucket] : kBuckets)
    if (coreLastError->find(text) != std::string::npos) return std::string(bucket);
  return std::nullopt;
}

std::string errorSummary(const std::exception_ptr& error) {
  std::string text;
  try {
    // A null pointer throws nothing, so the text stays empty and the summary is "".
    if (error) std::rethrow_exception(error);
  } catch (const StateError& e) {
    text = e.message();
  } catch (const ProcessException& e) {
    text = e.message();
  } catch (...) {
    text = errorText(error);
  }
  // Whitespace is collapsed before measuring, so line breaks and indentation do not use up the
  // limit. A 300-character message ends as 220 characters plus "...".
  text = trimmed(collapseWhitespace(text, " "));
  if (utf16Length(text) > 220) text = truncateUtf16(text, 220) + "...";
  return text;
}

std::optional<std::string> servicePausedMessage(const BundleKillSwitch& killSwitch, bool chinese) {
  if (!killSwitch.engaged) return std::nullopt;
  std::string suffix;
  if (killSwitch.needsCoreUpdate)
    suffix = chinese ? " 请更新客户端内核后重试解除。" : " Update the client core to release this policy.";
  // A message set with the switch replaces the built-in text in either language, but the update
  // hint still follows `chinese`.
  if (killSwitch.userMessage && !killSwitch.userMessage->empty()) return *killSwitch.userMessage + suffix;
  if (chinese) return "服务已被管理员暂停,请等待解除或联系客服" + suffix;
  std::string text = "Service paused by administrator. Please wait or contact support";
  // Goes inside the sentence, before the full stop: code "R1" gives "... contact support (R1)."
  // and then the suffix, which brings its own leading space.
  if (killSwitch.reasonCode && !killSwitch.reasonCode->empty()) text += " (" + *killSwitch.reasonCode + ")";
  return text + "." + suffix;
}

}  // namespace kq
