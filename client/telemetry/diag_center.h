#pragma once
// Decides when a failure is worth a diagnostic pack: each new record of the error trail is
// classified into a trigger (a fixed context or code, or the third counting failure of one context
// and code within 10 minutes) and becomes an occurrence for the upload service. Until the upload
// service is attached, at most 16 occurrences are held. Connect records keep the running marker's
// tunnel flag. UI thread only.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/telemetry_enums.h"

namespace kq {

class Clock;
class DiagRingLog;
class RunningMarker;


struct DiagRidMark {
  std::string rid;
  std::chrono::system_clock::time_point at;
};

struct DiagOccurrence {
  static constexpr std::size_t kMaxRids = 32;
  DiagTrigger trigger = DiagTrigger::connectFailed;
  bool visible = false;
  std::string code = "KQ-C000";
  std::optional<std::string> stage;
  std::optional<std::string> reason;
  std::optional<std::string> crashId;
  std::vector<DiagRidMark> rids;
  std::chrono::system_clock::time_point first;
  int merged = 1;
};

class DiagCenter {
 public:
  static constexpr std::size_t kMaxPending = 16;
  static constexpr auto kRepeatWindow = std::chrono::seconds(600);
  static constexpr std::size_t kRepeatCount = 3;
  static constexpr std::size_t kMaxRepeatKeys = 256;

  // The upload service with its pack builder: queues the pack of one occurrence; re-plans.
  struct Uploader {
    std::function<void(DiagOccurrence)> queuePack;
    std::function<void()> kick;
  };
  struct Environment {
    std::function<std::string()> freshRequestId;  // for a record without a rid
    std::function<bool()> isOffline;              // a failing test counts as online
    RunningMarker* marker = nullptr;
  };

  DiagCenter(Environment environment, Clock& clock);

  // Once: the trail's error and connect hooks lead here.
  void wireErrorHooks(DiagRingLog& trail);
  // Hands on the held occurrences in order, then kicks the uploader.
  void attach(Uploader uploader);

  void report(const nlohmann::ordered_json& record) noexcept;
  void onConnectRecord(const nlohmann::ordered_json& record) noexcept;
  void setTunnelState(bool up) noexcept;

  static std::optional<DiagTrigger> classifyTrigger(const std::optional<std::string>& code,
                                                    const std::optional<std::string>& context);
  std::optional<DiagTrigger> isRepeatedApiFailure(const nlohmann::ordered_json& record);

  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void enqueue(DiagOccurrence occurrence);

  Environment env_;
  Clock& clock_;
  std::optional<Uploader> uploader_;
  std::vector<DiagOccurrence> pending_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> repeats_;
  bool hooksWired_ = false;
};

}  // namespace kq
