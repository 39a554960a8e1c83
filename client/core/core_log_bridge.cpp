/*
 * Copies new lines of the core's text log into the app log while a debug session is active. The
 * timer, bridgeBacklog() and stop() all lead to runPass(), which measures and reads the file on a
 * worker, then splits the bytes into lines and keeps the unfinished rest for the next pass. Passes
 * share one State, held by shared pointer so that it outlives the bridge while a pass is
 * suspended. start(), stop() and the destructor raise the generation, which makes an older pass
 * give up at its next check. A path must be set before start() has any effect.
 */
#include "client/core/core_log_bridge.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// The pass token: what held when the pass began.
struct CoreLogPass {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t number = 0;
  bool sessionActive = false;
};

// nullopt: the file does not exist.
std::optional<std::uint64_t> fileLength(const fs::path& file) {
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  if (ec) throw FileSystemException("Cannot stat file", file.string(), OsError{ec.value(), ec.message()});
  if (!exists) return std::nullopt;
  // The file can vanish after the exists() check; that raises here instead of counting as a
  // missing file.
  auto size = fs::file_size(file, ec);
  if (ec) throw FileSystemException("Cannot stat file", file.string(), OsError{ec.value(), ec.message()});
  return static_cast<std::uint64_t>(size);
}

std::string readRange(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileSystemException("Cannot open file", file.string());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // Only bad() is an error: a file that shrank since it was measured ends the read early, and
  // gcount() then cuts the result to the bytes that came.
  if (in.bad()) throw FileSystemException("Cannot read file", file.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

struct CoreLogBridge::State {
  CoreLogBridgeSetup setup;
  std::optional<fs::path> logPath;
  // The next file byte to read. Bytes waiting in carry are already counted, so the two must be
  // reset together.
  std::uint64_t readOffset = 0;
  std::string carry;  // bytes of the incomplete last line
  std::uint64_t generation = 0;
  std::uint64_t passCounter = 0;
  std::optional<CoreLogPass> current;
  bool inFlight = false;
  TimerHandle timer;
  bool timerOn = false;

  bool active() const { return setup.sessionActive(); }
  std::uint64_t epoch() const { return setup.sessionEpoch(); }
  bool hasPath() const { return logPath && !logPath->empty(); }
  // To be asked again after each co_await, since a stop, a restart, a newer pass or the end of the
  // session may have come in between.
  bool isCurrent(const CoreLogPass& pass) const {
    return current && current->number == pass.number && generation == pass.generation && epoch() == pass.epoch &&
           active();
  }
  void finish(const CoreLogPass& pass) {
    // An overtaken pass must not clear its successor's mark: if pass 5 has replaced pass 4,
    // finish() for 4 changes nothing.
    if (current && current->number == pass.number) {
      current.reset();
      inFlight = false;
    }
  }
};

CoreLogBridge::CoreLogBridge(CoreLogBridgeSetup setup) : state_(std::make_shared<State>()) {
  if (!setup.clock) setup.clock = &Clock::system();
  if (!setup.sessionActive) setup.sessionActive = [] { return DebugLogSession::active(); };
  if (!setup.sessionEpoch) setup.sessionEpoch = [] { return DebugLogSession::epoch(); };
  if (!setup.log) setup.log = [](std::string_view line) { appLog(line); };
  state_->setup = std::move(setup);
}

CoreLogBridge::~CoreLogBridge() {
  state_->timer.cancel();
  ++state_->generation;  // a pass still running stops at its next check
}

void CoreLogBridge::setLogPath(std::optional<fs::path> path) { state_->logPath = std::move(path); }
std::optional<fs::path> CoreLogBridge::logPath() const { return state_->logPath; }
bool CoreLogBridge::timerRunning() const { return state_->timerOn; }
std::uint64_t CoreLogBridge::readOffset() const { return state_->readOffset; }
std::uint64_t CoreLogBridge::passCount() const { return state_->passCounter; }
bool CoreLogBridge::passInFlight() const { return state_->inFlight; }

void CoreLogBridge::start(bool reset) {
  State& s = *state_;
  // Without reset a running timer is left alone; with reset it keeps ticking, and only the
  // position and generation change.
  if (!s.hasPath() || (s.timerOn && !reset)) return;
  ++s.generation;
  if (reset) {
    std::error_code ec;
    auto size = fs::file_size(*s.logPath, ec);
    // Skips what the file already holds: at 5000 bytes, reading begins at 5000. If the size cannot
    // be read, for instance because the file does not exist yet, it begins at 0.
    s.readOffset = ec ? 0 : static_cast<std::uint64_t>(size);
    s.carry.clear();
  }
  if (!s.timerOn) {
    // The weak pointer keeps the timer's callback from holding the state alive after the bridge is
    // gone.
    std::weak_ptr<State> weak = state_;
    s.timer = s.setup.clock->periodic(kPeriod, [weak] {
      if (auto state = weak.lock()) spawnDetached(runPass(state), "core log bridge pass");
    });
    s.timerOn = true;
  }
}

void CoreLogBridge::stop() {
  State& s = *state_;
  // Raised before the final pass begins, so that pass carries the new generation and replaces one
  // still running. Raised afterwards, it would make the final pass stale at its first check.
  ++s.generation;
  if (s.active()) spawnDetached(runPass(state_), "core log bridge final pass");
  s.timer.cancel();
  s.timerOn = false;
}

void CoreLogBridge::resetPosition() {
  state_->readOffset = 0;
  state_->carry.clear();
}

QCoro::Task<void> CoreLogBridge::bridgeBacklog() { return runPass(state_); }

// The pointer is taken by value so that the coroutine itself keeps the state alive across its
// awaits.
QCoro::Task<void> CoreLogBridge::runPass(std::shared_ptr<State> state) {
  State& s = *state;
  if (!s.active() || !s.hasPath()) co_return;
  if (s.inFlight) {
    if (!s.current) co_return;
    // A running pass that is still valid makes this one unnecessary. One that has gone stale, say
    // from generation 2 when 3 is current, is overtaken, and its own checks then end it.
    if (s.current->generation == s.generation && s.current->epoch == s.epoch() && s.current->sessionActive) co_return;
  }
  const CoreLogPass pass{s.generation, s.epoch(), ++s.passCounter, true};
  s.current = pass;
  s.inFlight = true;
  // Copied because the path may change while the pass is suspended, and the worker should not read
  // the shared state.
  const fs::path file = *s.logPath;
  try {
    auto stat = [file] { return fileLength(file); };
    std::optional<std::uint64_t> length = co_await runOnWorker(std::move(stat), "kq-core-log");
    if (!s.isCurrent(pass) || !length) {
      s.finish(pass);
      co_return;
    }
    // A file shorter than the offset was truncated or replaced: with offset 900 and length 200,
    // reading starts again at 0, and the old carry no longer belongs to it.
    if (*length < s.readOffset) {
      s.readOffset = 0;
      s.carry.clear();
    }
    if (*length == s.readOffset) {
      s.finish(pass);
      co_return;
    }
    std::uint64_t pending = *length - s.readOffset;
    // Only the last kPassBytes of an oversized backlog are kept, so the first line copied may lack
    // its beginning. The subtractions rely on kBacklogLimit being no smaller than kPassBytes.
    if (pending > kBacklogLimit) {
      s.readOffset = *length - kPassBytes;
      s.carry.clear();
      s.setup.log("[MirdCore] Core log bridge skipped oversized backlog (" + std::to_string(pending - kPassBytes) +
                  " bytes)");
      pending = kPassBytes;
    }
    // A backlog within the limit but longer than one pass is worked off over several passes.
    pending = std::min(pending, kPassBytes);
    if (pending < 1) {
      s.finish(pass);
      co_return;
    }
    auto read = [file, offset = s.readOffset, pending] { return readRange(file, offset, pending); };
    std::string bytes = co_await runOnWorker(std::move(read), "kq-core-log");
    if (!s.isCurrent(pass)) {
      s.finish(pass);
      co_return;
    }
    // Consumed before any line is handled: a pass stopped midway never copies a line twice.
    s.readOffset += bytes.size();
    // A carry of "ab" followed by the bytes "c\nde" gives the line "abc" and a new carry "de". The
    // pieces are views into text, which must therefore stay unchanged until the loop below ends.
    std::string text = std::move(s.carry);
    s.carry.clear();
    text += bytes;
    std::vector<std::string_view> pieces;
    std::string_view rest(text);
    for (std::size_t cut; (cut = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(cut + 1))
      pieces.push_back(rest.substr(0, cut));
    // The last piece without its line break waits for the rest of its bytes, unless it is already
    // a pass long: then it goes out up to its last whole character, so the carry stays bounded.
    if (rest.size() >= kPassBytes) {
      const std::size_t whole = wholeUtf8PrefixLength(rest);
      pieces.push_back(rest.substr(0, whole));
      rest.remove_prefix(whole);
    }
    s.carry.assign(rest);
    for (std::string_view piece : pieces) {
      // The callbacks may stop the bridge or end the session. The remaining lines are then
      // dropped, since the offset is already past them.
      if (!s.isCurrent(pass)) break;
      std::string line = trimmed(toValidUtf8(piece));
      if (line.empty()) continue;
      if (s.setup.inspectLine) s.setup.inspectLine(line);
      s.setup.log("[CoreText] " + line);
    }
  } catch (const std::exception& error) {
    // A stale pass fails silently. After a failed read the offset has not moved past the unread
    // bytes, so a later pass can ask for them again.
    if (s.isCurrent(pass)) s.setup.log(std::string("[MirdCore] Core log bridge read failed: ") + error.what());
  }
  s.finish(pass);
}

}  // namespace kq
