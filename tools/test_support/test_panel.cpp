/*
 * Runs a Python test panel as a child process, or attaches to one through its settings file, and
 * talks to it over loopback HTTP. The spawning constructor waits for settings.json to appear in
 * its temporary folder, then reads the origins, the CA and the control port from it; each control
 * call opens its own connection to that port. Log queries share one cached copy of the panel's
 * log, topped up under a mutex. stop() ends the child and closes its input pipe, and may be called
 * again.
 */
#include "tools/test_support/test_panel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "client/foundation/text/strings.h"

extern char** environ;

namespace kq::test {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so output() works even when there is no log.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One blocking HTTP/1.1 exchange with the control port; the panel closes the connection after it.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test panel: no socket");
  // Limits each single recv, not the whole exchange. A panel silent for 30 seconds makes recv
  // return -1, which ends in the exception below.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  std::size_t sent = 0;
  while (ok && sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would kill the test.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the panel closed the connection, the only mark used here for the end of the
    // answer.
    if (n == 0) break;
    ok = n > 0;
    if (ok) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("test panel: control call failed");
  return answer;
}

// A true result has also reaped the child, so its pid may be reused: callers must forget it and
// not signal or wait for it again.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The test's environment, with the panel's bytecode kept in the build folder even where the
// environment says to write none: a run starts the panel hundreds of times, and each start would
// compile its modules again (the source tree is never written to).
std::vector<std::string> panelEnvironment() {
  const std::string_view prefix = "PYTHONPYCACHEPREFIX=";
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    // Both variables are dropped here and the prefix is added once after the loop, so the panel
    // cannot meet two values for it.
    if (!variable.starts_with(prefix) && !variable.starts_with("PYTHONDONTWRITEBYTECODE=")) env.emplace_back(variable);
  }
  env.push_back(std::string(prefix) + KQ_PANEL_PYCACHE);
  return env;
}

}  // namespace

TestPanel::TestPanel(TestPanelOptions options) {
  const std::string dir = dir_.path().string();
  const std::string log = dir_.file("panel.log").string();
  std::vector<std::string> args = {KQ_PANEL_PYTHON, KQ_PANEL_SCRIPT, "serve", "--state-dir", dir};
  if (options.demo) args.emplace_back("--demo");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, as those of `envp` do into `env`; neither
  // vector may change before the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = panelEnvironment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Close-on-exec on both ends: no other child, not even another panel, may hold this pipe open.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("test panel: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 0 loses close-on-exec and survives into the panel. The write end stays
  // with this process, so the panel's input ends when stop() closes it or when this process dies.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // After the open above, so standard error shares the log file and its write position with
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  stdinFd_ = pipeFds[1];
  if (spawned != 0) {
    // pid_ has no defined value after a failed spawn. A throwing constructor also runs no
    // destructor, so the pipe is closed here.
    pid_ = -1;
    ::close(stdinFd_);
    throw std::runtime_error("test panel: cannot start " + args[0]);
  }

  const auto settingsFile = dir_.file("settings.json");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The settings file doubles as the ready signal; until it appears, the loop watches for an early
  // exit and for the time limit.
  while (!std::filesystem::exists(settingsFile)) {
    // The child is already reaped, so with -1 stop() skips the signals and only closes the pipe.
    if (exited(pid_)) pid_ = -1;
    if (pid_ < 0 || std::chrono::steady_clock::now() > deadline) {
      // Read before the throw: the log lies in dir_, which is deleted as the exception leaves the
      // constructor.
      const std::string text = output();
      stop();
      throw std::runtime_error("test panel did not start:\n" + text);
    }
    std::this_thread::sleep_for(20ms);
  }
  readSettings(settingsFile);
}

// Starts no process; it only reads how to reach the panel that the file describes.
TestPanel::TestPanel(const std::filesystem::path& settingsFile) { readSettings(settingsFile); }

void TestPanel::readSettings(const std::filesystem::path& settingsFile) {
  // Written by rename, so it is complete once it is there.
  settings_ = nlohmann::ordered_json::parse(readFile(settingsFile));
  origins_ = settings_.at("origins").get<std::vector<std::string>>();
  caPem_ = settings_.at("ca_pem").get<std::string>();
  airportId_ = settings_.at("airport_id").get<std::string>();
  transportBundle_ = settings_.at("transport_bundle").get<std::string>();
  refreshLabel_ = settings_.at("refresh_label").get<std::string>();
  const auto controlUrl = settings_.at("control_url").get<std::string>();
  // The port follows the last colon. A URL ending in ":8123/" gives 8123, as stoi stops at the
  // slash.
  controlPort_ = static_cast<std::uint16_t>(std::stoi(controlUrl.substr(controlUrl.rfind(':') + 1)));
}

TestPanel::~TestPanel() { stop(); }

// Asks with SIGTERM, polls every 10 ms up to kStopLimit, then kills. Both members go back to -1,
// so the destructor finds nothing left to do after an explicit stop.
void TestPanel::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    bool done = exited(pid_);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      done = exited(pid_);
    }
    if (!done) {
      ::kill(pid_, SIGKILL);
      // A SIGKILL cannot be ignored, so this blocking wait ends; it is repeated only when a signal
      // interrupts it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

nlohmann::ordered_json TestPanel::control(const std::string& path, const nlohmann::ordered_json& body) const {
  return call("POST", path, body.dump());
}

nlohmann::ordered_json TestPanel::controlGet(const std::string& target) const { return call("GET", target, {}); }

nlohmann::ordered_json TestPanel::call(const std::string& method, const std::string& target,
                                       const std::string& body) const {
  // "Connection: close" is required, because exchange() reads until the panel closes.
  // Content-Length counts the bytes of the body, 0 for a GET.
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const std::string answer = exchange(controlPort_, request);
  const auto headEnd = answer.find("\r\n\r\n");
  // Only status 200 passes; any other, even another 2xx, throws with the whole answer in the
  // message.
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos)
    throw std::runtime_error("test panel refused " + method + " " + target + ": " + answer);
  return nlohmann::ordered_json::parse(answer.substr(headEnd + 4));
}

std::string TestPanel::output() const { return readFile(dir_.file("panel.log")); }

std::vector<nlohmann::ordered_json> TestPanel::log() const {
  return logWhere([](const nlohmann::ordered_json&) { return true; });
}

// Brings the cached log up to date and returns copies of the entries that match. `wanted` runs
// with the mutex held, so it must not query the log of the same panel: std::mutex is not
// recursive.
std::vector<nlohmann::ordered_json> TestPanel::logWhere(
    const std::function<bool(const nlohmann::ordered_json&)>& wanted) const {
  // Held across the request too; otherwise two threads could ask from the same number and append
  // the same entries twice.
  const std::lock_guard<std::mutex> lock(logMutex_);
  // What comes back is appended without a check for duplicates, so it has to be newer than this
  // number; an empty cache asks from 0.
  const int last = log_.empty() ? 0 : log_.back()["seq"].get<int>();
  nlohmann::ordered_json window = controlGet("/log?since=" + std::to_string(last));
  const nlohmann::ordered_json& first = window["first"];
  // `first` is the oldest entry the panel still has, and older cached ones are dropped: with 3 to
  // 9 cached and `first` at 6, 6 to 9 stay. Null empties the cache.
  if (first.is_null()) {
    log_.clear();
  } else {
    const int oldest = first.get<int>();
    std::erase_if(log_, [oldest](const nlohmann::ordered_json& entry) { return entry["seq"].get<int>() < oldest; });
  }
  for (nlohmann::ordered_json& entry : window["entries"]) log_.push_back(std::move(entry));
  std::vector<nlohmann::ordered_json> out;
  for (const nlohmann::ordered_json& entry : log_)
    if (wanted(entry)) out.push_back(entry);
  return out;
}

std::vector<nlohmann::ordered_json> panelLog(const TestPanel& panel) { return panel.log(); }

// Entries without an "action" are skipped. The contains check must come first, because operator[]
// on a const JSON object may not be used with a missing key.
std::vector<nlohmann::ordered_json> entriesOfAction(const TestPanel& panel, const std::string& action) {
  return panel.logWhere(
      [&](const nlohmann::ordered_json& entry) { return entry.contains("action") && entry["action"] == action; });
}

std::vector<nlohmann::ordered_json> entriesOnPath(const TestPanel& panel, const std::string& path) {
  return panel.logWhere(
      [&](const nlohmann::ordered_json& entry) { return entry.contains("path") && entry["path"] == path; });
}

// Header names are compared without regard to ASCII case, and the first match wins. Each header is
// a pair of name and value; `entry` must have a "headers" member.
std::optional<std::string> headerOf(const nlohmann::ordered_json& entry, std::string_view name) {
  const std::string wanted = toLowerAscii(name);
  for (const nlohmann::ordered_json& header : entry["headers"])
    if (toLowerAscii(header[0].get<std::string>()) == wanted) return header[1].get<std::string>();
  return std::nullopt;
}

}  // namespace kq::test
