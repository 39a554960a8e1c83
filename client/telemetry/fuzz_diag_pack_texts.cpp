// libFuzzer target: the texts a diagnostic pack scrubs and the log redactor every other path uses.
// The input is a text for the log redactor (without and with a host label, as error presentation
// passes one), a line of the core's log and an OS version text. Nothing throws; a redacted text
// holds nothing the redactor's own e-mail pattern finds; a scrubbed line is at most 512 characters
// without a control character or a UUID; a cleaned OS version is at most 48 characters of its
// allowed set that no sensitivity check flags.
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/telemetry/diag_pack_builder.h"
#include "client/telemetry/log_redactor.h"
#include "client/telemetry/log_redactor_patterns.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::optional<std::string> relayLabel(const std::string& host) {
  if (host.ends_with(".example")) return std::string("mw#1");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const QRegularExpression& email = kq::log_redaction::patterns().email;
  for (const std::string& redacted : {kq::LogRedactor::redact(text), kq::LogRedactor::redact(text, &relayLabel)})
    check(!email.match(QString::fromStdString(redacted)).hasMatch());

  const kq::DiagLogNames names{{"Tokyo 3", "HK"}, {"Ads List"}};
  if (const auto line = kq::DiagPackBuilder::scrubLogLine(text, names)) {
    const QString scrubbed = QString::fromStdString(*line);
    static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{8}\\x{B}-\\x{1F}\\x{7F}]"));
    static const QRegularExpression uuid(
        QStringLiteral("\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b"));
    check(!scrubbed.isEmpty() && scrubbed.size() <= 512);
    check(!controls.match(scrubbed).hasMatch() && !uuid.match(scrubbed).hasMatch());
  }

  if (const auto os = kq::sanitizeOsVersion(text)) {
    static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z._ -]{1,48}$"));
    check(allowed.match(QString::fromStdString(*os)).hasMatch());
    check(!kq::looksSensitive(*os));
  }
  (void)kq::looksSensitive(text);
  return 0;
}
