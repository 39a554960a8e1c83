#pragma once
// The core's ping of one outbound: the core dials the node with that outbound and reports how long
// a request through it took. The asynchronous ping (start, poll, cancel, forget) comes first; a
// core without it, or one that refuses to start a task, is asked with the extended ping and then
// with the plain one. The answer is the map form of a CorePingResult, or none.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

class NativeLibrary;

inline constexpr std::chrono::milliseconds kPingPollInterval{50};
// The core gets this long past its own time-out before the task is given up.
inline constexpr std::chrono::milliseconds kPingDeadlineGrace{1000};

// The five functions of the asynchronous ping, bound together or not at all.
struct AsyncPingBinding {
  using Start = std::int64_t (*)(const char* outboundJson, std::uint32_t timeoutMs);  // negative: not started
  using Poll = char* (*)(std::int64_t task);  // the result text, or null while the task runs
  using Cancel = std::int32_t (*)(std::int64_t task);
  using Forget = void (*)(std::int64_t task);
  using Release = void (*)(char* text);

  Start start = nullptr;
  Poll poll = nullptr;
  Cancel cancel = nullptr;
  Forget forget = nullptr;
  Release release = nullptr;

  static std::optional<AsyncPingBinding> bind(const NativeLibrary& library);
};

// Blocking, for a worker thread. Every task it starts is forgotten exactly once and every text the
// core returns is released exactly once, whatever the path. A result the asynchronous ping cannot
// read ends the ping with none (no fallback: the core did answer). `cancel`, when given, is asked
// before each poll; the poll sleep and the deadline run on `clock`.
std::optional<nlohmann::ordered_json> pingOutbound(const NativeLibrary& library, const std::string& outboundJson,
                                                   std::uint32_t timeoutMs, std::function<bool()> cancel = {},
                                                   Clock& clock = Clock::system());

// Opens the core at its verified absolute path on a short-lived worker and pings there. No path,
// or one that is not absolute, gives none without loading anything: the core is never looked up
// by its bare name. Any error gives none.
QCoro::Task<std::optional<nlohmann::ordered_json>> pingOutboundInWorker(std::optional<std::filesystem::path> libraryPath,
                                                                        std::string outboundJson,
                                                                        std::uint32_t timeoutMs);

}  // namespace kq
