#include "client/lanes/core_ping.h"

#include <cstring>
#include <utility>

#include "client/connection/records/core_ping_result.h"
#include "client/core/native_library.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;
using ExtendedPing = char* (*)(const char* outboundJson, std::uint32_t timeoutMs);
using PlainPing = std::int64_t (*)(const char* outboundJson, std::uint32_t timeoutMs);

// A ping answer is a few hundred bytes. Copying stops one byte past the bound the parser accepts,
// so an unterminated or huge text is not read to its end and still fails to parse.
constexpr std::size_t kMaxCopiedText = (std::size_t(1) << 20) + 1;

template <typename F>
F symbol(const NativeLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.find(name));
}

// Copies the core's text, releases it (exactly once, also when copying throws) and reads it.
std::optional<json> takeAnswer(char* text, AsyncPingBinding::Release release) {
  struct Released {
    char* text;
    AsyncPingBinding::Release release;
    ~Released() { release(text); }
  } released{text, release};
  const std::string copy(text, ::strnlen(text, kMaxCopiedText));
  const auto parsed = CorePingResult::parse(std::string_view(copy));
  if (!parsed) return std::nullopt;
  return parsed->toJson();
}

// Runs one asynchronous ping; false when the core did not start the task (then nothing else
// was called for it). `result` is the answer, or none for an unreadable one, a time-out, a cancel
// or an error.
bool pingAsync(const AsyncPingBinding& binding, const std::string& outboundJson, std::uint32_t timeoutMs,
               const std::function<bool()>& cancel, Clock& clock, std::optional<json>& result) {
  const std::int64_t task = binding.start(outboundJson.c_str(), timeoutMs);
  if (task < 0) return false;
  struct Forgotten {
    const AsyncPingBinding& binding;
    std::int64_t task;
    ~Forgotten() { binding.forget(task); }
  } forgotten{binding, task};
  try {
    const auto deadline = clock.monotonicNow() + std::chrono::milliseconds(timeoutMs) + kPingDeadlineGrace;
    while (clock.monotonicNow() < deadline && !(cancel && cancel())) {
      if (char* text = binding.poll(task)) {
        result = takeAnswer(text, binding.release);
        return true;
      }
      clock.sleepFor(kPingPollInterval);
    }
    // The answer may have landed during the last sleep.
    if (char* text = binding.poll(task)) {
      result = takeAnswer(text, binding.release);
      return true;
    }
    binding.cancel(task);
  } catch (...) {
  }
  result.reset();
  return true;
}

std::optional<json> pingOutboundOrThrow(const NativeLibrary& library, const std::string& outboundJson,
                                        std::uint32_t timeoutMs, const std::function<bool()>& cancel, Clock& clock) {
  if (const auto binding = AsyncPingBinding::bind(library)) {
    std::optional<json> result;
    if (pingAsync(*binding, outboundJson, timeoutMs, cancel, clock, result)) return result;
  }
  const auto extended = symbol<ExtendedPing>(library, "dravi_ping_ex");
  const auto release = symbol<AsyncPingBinding::Release>(library, "dravi_frs");
  if (extended && release) {
    if (char* text = extended(outboundJson.c_str(), timeoutMs)) {
      if (auto result = takeAnswer(text, release)) return result;
    }
  }
  const auto plain = symbol<PlainPing>(library, "dravi_ping");
  if (!plain) return std::nullopt;
  const std::int64_t ms = plain(outboundJson.c_str(), timeoutMs);
  if (ms < 0) return std::nullopt;
  return CorePingResult::fromMillis(ms).toJson();
}

}  // namespace

std::optional<AsyncPingBinding> AsyncPingBinding::bind(const NativeLibrary& library) {
  AsyncPingBinding binding;
  binding.start = symbol<Start>(library, "dravi_ping_ex_async");
  binding.poll = symbol<Poll>(library, "dravi_ping_ex_poll");
  binding.cancel = symbol<Cancel>(library, "dravi_ping_ex_cancel");
  binding.forget = symbol<Forget>(library, "dravi_ping_ex_forget");
  binding.release = symbol<Release>(library, "dravi_frs");
  if (!binding.start || !binding.poll || !binding.cancel || !binding.forget || !binding.release) return std::nullopt;
  return binding;
}

std::optional<json> pingOutbound(const NativeLibrary& library, const std::string& outboundJson, std::uint32_t timeoutMs,
                                 std::function<bool()> cancel, Clock& clock) {
  try {
    return pingOutboundOrThrow(library, outboundJson, timeoutMs, cancel, clock);
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<json>> pingOutboundInWorker(std::optional<std::filesystem::path> libraryPath,
                                                      std::string outboundJson, std::uint32_t timeoutMs) {
  if (!libraryPath || !libraryPath->is_absolute()) {
    appLog("[CorePing] No verified core path; the ping is skipped");
    co_return std::nullopt;
  }
  auto work = [path = std::move(*libraryPath), outbound = std::move(outboundJson), timeoutMs]() -> std::optional<json> {
    try {
      // The same module the binding loaded: opening a verified path again gives it back.
      const NativeLibrary library = NativeLibrary::open(path);
      return pingOutbound(library, outbound, timeoutMs);
    } catch (...) {
      return std::nullopt;
    }
  };
  try {
    co_return co_await runOnWorker(std::move(work), "core-ping");
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace kq
