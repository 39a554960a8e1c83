// libFuzzer target: what a crash report is made of and what a previous run left. The input is a
// text for the crash redactor and, when it decodes as JSON, a caller's extra map and a running
// marker. Nothing throws; a redacted text is UTF-8 without an e-mail address; the extra map stays
// within 64 keys and 16384 bytes; the marker comparison answers either way.
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/running_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string redacted = kq::CrashReport::redact(text);
  if (!kq::isValidUtf8(redacted)) __builtin_trap();
  static const QRegularExpression email(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}"));
  if (email.match(QString::fromStdString(redacted)).hasMatch()) __builtin_trap();
  if (kq::utf16Length(kq::CrashReport::truncate(text, 64)) > 64 + 14) __builtin_trap();

  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const auto extra = kq::sanitizeCrashExtra(doc, std::nullopt);
  if (!extra.is_object() || extra.size() > 64) __builtin_trap();
  if (extra.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size() > 16384) __builtin_trap();
  (void)kq::RunningMarker::isSameBoot(doc, nlohmann::ordered_json{{"boot_ms", 1767225600000}});
  (void)kq::RunningMarker::isSameBoot(doc, doc);
  return 0;
}
