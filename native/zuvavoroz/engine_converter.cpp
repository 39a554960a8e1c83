#include "native/zuvavoroz/engine_converter.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.pb.h"
#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/engine.h"

namespace zuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kConvertLimit = 10s;
constexpr const char* kRouterType = "xray.app.router.Config";

// A 0700 folder of its own, removed with everything in it when the conversion ends. The user's
// runtime folder is memory-backed where the desktop has one.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::path base = runtime && *runtime && fs::is_directory(runtime, ec) ? fs::path(runtime) : fs::temp_directory_path(ec);
    std::string pattern = (base / "zuvavoroz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw ConfigError(std::string("cannot make a private folder: ") + std::strerror(errno));
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the FIFO while the converter runs (it blocks once the pipe buffer is full) until it has
// exited and closed its end. False when it did not finish in time.
bool drain(int fd, ChildProcess& child, std::string& into) {
  auto deadline = std::chrono::steady_clock::now() + kConvertLimit;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No writer: either it has not opened the FIFO yet or it has gone.
    if (child.exitStatus()) {
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (n == 0) std::this_thread::sleep_for(2ms);
  }
}

std::string refusal(const std::vector<std::string>& lines) {
  // The engine ends a refusal with one line that says why; its informational lines come first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty() && it->find("[Info]") == std::string::npos && it->rfind("Output ProtoBuf", 0) != 0) return *it;
  }
  return "the engine refused the configuration";
}

}  // namespace

EngineConverter::EngineConverter(std::string program, Environment environment)
    : program_(std::move(program)), environment_(std::move(environment)) {}

ConvertedConfig EngineConverter::convert(const nlohmann::ordered_json& config,
                                         const std::vector<std::string>& secrets) const {
  PrivateFolder folder;
  fs::path fifo = folder.path() / "converted.pb";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw ConfigError(std::string("cannot make a FIFO: ") + std::strerror(errno));
  Descriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reader.get() < 0) throw ConfigError(std::string("cannot open the FIFO: ") + std::strerror(errno));

  auto lines = std::make_shared<std::vector<std::string>>();
  auto linesMutex = std::make_shared<std::mutex>();
  ChildLaunch launch;
  launch.program = program_;
  launch.args = {"convert", "pb", "-outpbfile", fifo.string(), "stdin:"};
  launch.environment = environment_;
  launch.onOutput = [lines, linesMutex](std::string_view line) {
    std::lock_guard lock(*linesMutex);
    lines->emplace_back(line);
  };
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(std::move(launch));
  } catch (const std::exception& e) {
    throw ConfigError(e.what());
  }
  child->writeInputAndClose(config.dump());
  std::string bytes;
  bool finished = drain(reader.get(), *child, bytes);
  if (!finished) child->kill();
  child->waitForExit(2s);
  int status = child->exitStatus().value_or(-1);
  child.reset();  // joins the reader: every output line is in
  if (!finished) throw ConfigError("the engine did not convert the configuration within 10 s");
  if (status != 0) {
    std::lock_guard lock(*linesMutex);
    throw ConfigError(redacted(refusal(*lines), secrets));
  }

  xray::core::Config parsed;
  if (!parsed.ParseFromString(bytes)) throw ConfigError("the engine's converted configuration does not parse");
  ConvertedConfig out;
  for (const xray::core::OutboundHandlerConfig& handler : parsed.outbound()) {
    out.outbounds[handler.tag()] = handler.SerializeAsString();
  }
  for (const xray::common::serial::TypedMessage& app : parsed.app()) {
    if (app.type() == kRouterType) out.router = app.SerializeAsString();
  }
  return out;
}

}  // namespace zuv
