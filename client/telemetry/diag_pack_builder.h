#pragma once
// One diagnostic pack of an occurrence: a "kq_diag_pack" document of the trigger, the environment,
// the recent trails, the connect timelines, the runtime and rule summaries and the scrubbed tail of
// the core's log, every field passed through an allow-list, gzip-compressed (level 6) on a worker and
// cut by a size ladder (core log lines first, then connections, then errors) to fit 1 MiB.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/telemetry/diag_center.h"
#include "client/telemetry/diag_pack_sources.h"

namespace kq {

class Clock;

struct DiagPack {
  static constexpr std::size_t kMaxGzipBytes = 1048576;
  std::string packId;  // 32 lower-case hex digits
  std::string gz;
  std::size_t jsonBytes = 0;
  std::string sha256;  // of gz
  std::string network;
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();  // text map
};

// The counts of one round of the size ladder; `cut` gives the next round's counts, false when the
// smallest counts are reached and the oversized result stands.
struct DiagLadder {
  std::size_t errors = DiagPackSources::kErrorRecords;
  std::size_t connections = DiagPackSources::kConnectionRecords;
  std::size_t logLines = kCoreLogTailLines;
  bool cut();
  bool operator==(const DiagLadder&) const = default;
};

// The presentation's node and subscription names, read on the UI thread so that the core log's lines
// can be scrubbed on a worker; a failing provider gives no names.
struct DiagLogNames {
  std::vector<std::string> nodes;
  std::vector<std::string> subscriptions;
  static DiagLogNames current();
};

class DiagPackBuilder {
 public:
  using RandomBytes = std::function<std::vector<std::uint8_t>(std::size_t)>;

  DiagPackBuilder(DiagPackSources sources, Clock& clock, RandomBytes random = {});

  // Provider failures count as absent parts; encoding failures propagate.
  QCoro::Task<DiagPack> build(DiagOccurrence occurrence);

  static nlohmann::ordered_json scrubFields(const nlohmann::ordered_json& document);
  // None when the line scrubs to nothing. Thread-safe: reads nothing but its arguments.
  static std::optional<std::string> scrubLogLine(std::string_view line, const DiagLogNames& names);
  static std::string replaceNames(std::string text, const std::vector<std::string>& names, std::string_view label);

 private:
  // What one pack reads once; the ladder's rounds only cut its lists.
  struct Parts {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    std::string network = "other";
    DiagRecords errors, connections, timelines;
    std::vector<std::string> coreLog;  // the raw tail, scrubbed on the first round's worker
    DiagLogNames names;
    std::chrono::system_clock::time_point now;
  };
  QCoro::Task<Parts> gather();
  // One ladder round's document, before the field scrub and without the core log's lines.
  nlohmann::ordered_json document(const DiagOccurrence& occurrence, const Parts& parts, const DiagLadder& ladder) const;

  DiagPackSources sources_;
  Clock& clock_;
  RandomBytes random_;
};

// Gzip with level 6, window 15 bits, memory level 8, default strategy. Throws StateError.
std::string gzipLevel6(std::string_view bytes);

std::optional<std::string> sanitizeOsVersion(const std::optional<std::string>& text);
bool looksSensitive(std::string_view text);

}  // namespace kq
