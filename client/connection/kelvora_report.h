#pragma once
// The kelvora entry quality report: per relay success, loss and latency figures folded from the
// core's kelvora status and sent to the panel, on a loop that backs off after failed reports.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"

namespace kq {

// The arms of a kelvora status object: "arms" when it is a list, else "arms" of "runtime"; the
// elements that are maps.
std::vector<nlohmann::ordered_json> kelvoraArms(const nlohmann::ordered_json& status);

// The running totals of one relay within one report.
struct KelvoraRelayStats {
  std::string relayId;
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  double latencyWeightedSum = 0;  // avg latency x attempts, over arms with a latency above 0
  std::int64_t latencyWeight = 0;  // attempts of those arms
  bool selected = false;

  void add(std::int64_t failures, std::optional<double> avgLatencyMs, bool selected, std::int64_t successes);
  // {"relay_id", "success", "rtt_ms" (only with a latency), "loss_ppm", "selected"}; none without
  // an attempt.
  std::optional<nlohmann::ordered_json> toSample() const;
};

// The report's samples: every arm with a relay id and at least one attempt folded into its relay
// (relays in first-seen order), relays without attempts left out.
nlohmann::ordered_json kelvoraSamples(const std::vector<nlohmann::ordered_json>& arms);

struct KelvoraReportLoopSetup {
  Clock* clock = nullptr;          // default Clock::system()
  RandomSource random;             // default makeRandomSource()
  // One report; true when it sent its samples or had nothing to do, false when it failed.
  std::function<QCoro::Task<bool>()> report;
};

// The report loop of the connection manager: armed after a connect whose core binds the kelvora
// entry points, disarmed at every connect start and disconnect. The first report comes after a
// random 0 to 60 s, then every 60 s; after 1, 2, 3 or more failed reports in a row the next one
// waits a random 0 to 120, 240 or 600 s. The generation keeps a timer or a report of an older loop
// from acting.
class KelvoraReportLoop {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr int kMaxAttempts = 3;

  explicit KelvoraReportLoop(KelvoraReportLoopSetup setup);
  KelvoraReportLoop(const KelvoraReportLoop&) = delete;
  KelvoraReportLoop& operator=(const KelvoraReportLoop&) = delete;

  // After a successful connect.
  void start(bool coreBindsKelvora);
  // Disarms the loop (the manager's resetRelayProbe).
  void reset();

  int relayProbeGeneration() const { return relayProbeGeneration_; }
  bool relayProbeArmed() const { return relayProbeArmed_; }
  int relayProbeAttempts() const { return relayProbeAttempts_; }
  bool relayProbeTimerActive() const { return relayProbeTimer_.active(); }
  // Set by the report body while it runs; cleared by reset.
  bool entryQualityReportRunning() const { return entryQualityReportRunning_; }
  void setEntryQualityReportRunning(bool running) { entryQualityReportRunning_ = running; }

 private:
  void schedule(int generation, bool initial = false);
  QCoro::Task<void> runReport(int generation);

  Clock& clock_;
  RandomSource random_;
  std::function<QCoro::Task<bool>()> report_;
  TimerHandle relayProbeTimer_;
  int relayProbeGeneration_ = 0;
  bool relayProbeArmed_ = false;
  int relayProbeAttempts_ = 0;
  bool entryQualityReportRunning_ = false;
  // Lets a report that outlives the loop find out before it touches it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
