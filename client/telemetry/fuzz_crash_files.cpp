// libFuzzer target: the files an earlier run left behind, as damage or tampering may leave them. The
// input is read as a pending report (of the earlier local queue and of this one), as a sealed
// native dump, and as the running marker. Nothing but a malformed report throws; a report of the
// earlier queue goes out redacted with its id from its name and its time in seconds; a sealed dump
// opens to UTF-8 text and the input sealed opens to itself (with replacements); whatever the marker held, the one left
// after the check is this run's.
#include <unistd.h>

#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/running_marker.h"

namespace {

using json = nlohmann::ordered_json;

class MemoryTrail final : public kq::DiagTrail {
 public:
  void persist(const json&) override {}
};

void pendingReport(const std::string& text) {
  static const QRegularExpression email(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}"));
  json report;
  try {
    report = kq::readPendingReport(text, "report_1765000000000000_0");
  } catch (const json::exception&) {
    return;
  } catch (const std::runtime_error&) {
    return;
  }
  if (report["crash_id"] != "report_1765000000000000_0") __builtin_trap();
  if (report.contains("timestamp") && !report["timestamp"].is_number_integer()) __builtin_trap();
  const std::string sent = report.dump(-1, ' ', false, json::error_handler_t::replace);
  if (email.match(QString::fromStdString(sent)).hasMatch()) __builtin_trap();
  try {
    if (!kq::readPendingReport(text, "crash_1_0").contains("crash_id")) __builtin_trap();
  } catch (const std::exception&) {
    __builtin_trap();  // the same text read as an object once
  }
}

void sealedDump(const std::string& text) {
  static const std::vector<std::uint8_t> key(32, 0x5a);
  if (const auto opened = kq::CrashDumpEnc::open(text, key); opened && !kq::isValidUtf8(*opened)) __builtin_trap();
  // An empty dump is deleted, never sealed.
  if (!text.empty() && kq::CrashDumpEnc::open(kq::CrashDumpEnc::seal(text, key), key) != kq::toValidUtf8(text))
    __builtin_trap();
}

void runningMarker(const std::string& text) {
  static const auto dir = std::filesystem::temp_directory_path() / ("kq-fuzz-marker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / kq::RunningMarker::kFileName, std::ios::binary | std::ios::trunc);
    out << text;
  }
  kq::RunningMarker marker({[] { return std::optional(dir); }, [] { return json{{"boot_ms", 1767225600000}}; }, 42});
  MemoryTrail trail;
  const bool killed = marker.check(trail);
  if (killed != !trail.errorRecords().empty()) __builtin_trap();
  const auto left = kq::readFileBytes(dir / kq::RunningMarker::kFileName);
  if (!left) __builtin_trap();
  const json written = json::parse(*left, nullptr, false);
  if (written != json{{"boot_ms", 1767225600000}, {"pid", 42}, {"tunnel", false}}) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pendingReport(text);
  sealedDump(text);
  runningMarker(text);
  return 0;
}
