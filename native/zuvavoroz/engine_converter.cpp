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
#include "native/zuvavoroz/runtime_folders.h"

namespace zuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kConvertLimit = 10s;
constexpr const char* kRouterType = "xray.app.router.Config";

// A 0700 folder of its own, removed with everything in it when the conversion ends.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (runtimeFolder() / "zuvavoroz-XXXXXX").string();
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

// One converter process with its FIFO in a private folder. It is started before its input is
// known and waits on standard input; members end in reverse: the process, the FIFO, the folder.
struct EngineConverter::Run {
  Run(const std::string& program, const Environment& environment) : reader(openFifo(fifo)) {
    ChildLaunch launch;
    launch.program = program;
    launch.args = {"convert", "pb", "-outpbfile", fifo.string(), "stdin:"};
    launch.environment = environment;
    launch.onOutput = [lines = lines, linesMutex = linesMutex](std::string_view line) {
      std::lock_guard lock(*linesMutex);
      lines->emplace_back(line);
    };
    try {
      child = ChildProcess::start(std::move(launch));
    } catch (const std::exception& e) {
      throw ConfigError(e.what());
    }
  }

  static int openFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw ConfigError(std::string("cannot make a FIFO: ") + std::strerror(errno));
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ConfigError(std::string("cannot open the FIFO: ") + std::strerror(errno));
    return fd;
  }

  PrivateFolder folder;
  fs::path fifo = folder.path() / "converted.pb";
  Descriptor reader;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> linesMutex = std::make_shared<std::mutex>();
  std::unique_ptr<ChildProcess> child;
};

struct EngineConverter::Spare {
  std::mutex mutex;
  std::unique_ptr<Run> run;
};

EngineConverter::EngineConverter(std::string program, Environment environment)
    : program_(std::move(program)), environment_(std::move(environment)), spare_(std::make_unique<Spare>()) {
  prepare();
}

EngineConverter::EngineConverter(EngineConverter&&) noexcept = default;
EngineConverter::~EngineConverter() = default;

// A run that cannot start now is left to the conversion that needs it, which then says why.
void EngineConverter::prepare() const {
  std::unique_ptr<Run> run;
  try {
    run = std::make_unique<Run>(program_, environment_);
  } catch (const ConfigError&) {
    return;
  }
  std::lock_guard lock(spare_->mutex);
  spare_->run = std::move(run);
}

ConvertedConfig EngineConverter::convert(const nlohmann::ordered_json& config,
                                         const std::vector<std::string>& secrets) const {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(spare_->mutex);
    run = std::move(spare_->run);
  }
  // One that went away while it waited never had input; it is replaced.
  if (!run || run->child->exitStatus()) run = std::make_unique<Run>(program_, environment_);
  std::unique_ptr<ChildProcess>& child = run->child;
  child->writeInputAndClose(config.dump());
  std::string bytes;
  bool finished = drain(run->reader.get(), *child, bytes);
  if (!finished) child->kill();
  child->waitForExit(2s);
  int status = child->exitStatus().value_or(-1);
  child.reset();  // joins the reader: every output line is in
  prepare();
  if (!finished) throw ConfigError("the engine did not convert the configuration within 10 s");
  if (status != 0) {
    std::lock_guard lock(*run->linesMutex);
    throw ConfigError(redacted(refusal(*run->lines), secrets));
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
