#pragma once
// The local test panel (tools/test_panel) as a child process of the test: started on free ports with
// a state folder of its own, ready once its settings file appears (at most 10 s), stopped by its pid
// (SIGTERM, SIGKILL after 5 s). Its standard input is a pipe only this object holds, so a test that
// crashes leaves no panel behind. Tests running in parallel each start their own.
//
//   kq::test::TestPanel panel;
//   kq::SecureSocketContextProvider tls{panel.caPem()};
//   client.get(panel.origins()[0] + "/api/v3/client/bootstrap", {{"X-Airport-ID", panel.airportId()}});
//   panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", "/api/v3/client/bootstrap"}});
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/test_support/temp_dir.h"

namespace kq::test {

struct TestPanelOptions {
  bool demo = false;  // seed the demo account of tools/test_panel/demo.json
};

class TestPanel {
 public:
  static constexpr std::chrono::seconds kStartLimit{10};
  static constexpr std::chrono::seconds kStopLimit{5};

  // Throws std::runtime_error with the panel's output when it does not come up in time.
  explicit TestPanel(TestPanelOptions options = {});
  // The panel another process started, from its settings file (stateDir() / "settings.json"
  // there): a helper program of a test talks to it and leaves it running.
  explicit TestPanel(const std::filesystem::path& settingsFile);
  ~TestPanel();
  TestPanel(const TestPanel&) = delete;
  TestPanel& operator=(const TestPanel&) = delete;

  pid_t pid() const { return pid_; }
  // The two HTTPS origins, "https://127.0.0.1:<port>".
  const std::vector<std::string>& origins() const { return origins_; }
  const std::string& caPem() const { return caPem_; }
  const std::string& airportId() const { return airportId_; }
  // Base64 of {"document", "public_key"}: the built-in transport bundle of a client build.
  const std::string& transportBundle() const { return transportBundle_; }
  const std::string& refreshLabel() const { return refreshLabel_; }
  // Everything the settings file holds (also the collided device ids).
  const nlohmann::ordered_json& settings() const { return settings_; }
  const std::filesystem::path& stateDir() const { return dir_.path(); }

  // The control API: POST a JSON body, or GET a path with its query; the JSON answer. Throws
  // std::runtime_error when the panel refuses the call.
  nlohmann::ordered_json control(const std::string& path,
                                 const nlohmann::ordered_json& body = nlohmann::ordered_json::object()) const;
  nlohmann::ordered_json controlGet(const std::string& target) const;

  // The request log, oldest first. Entries never change once logged, so a call fetches only those
  // after the last one it holds and drops those the panel no longer holds (its "first"): waits
  // look at the log again and again, and the whole of it grows long.
  std::vector<nlohmann::ordered_json> log() const;
  // Those of its entries that `wanted` picks, oldest first (copied: only those).
  std::vector<nlohmann::ordered_json> logWhere(const std::function<bool(const nlohmann::ordered_json&)>& wanted) const;

  // Ends the panel and waits for it; does nothing once it has ended.
  void stop();

 private:
  void readSettings(const std::filesystem::path& settingsFile);
  nlohmann::ordered_json call(const std::string& method, const std::string& target, const std::string& body) const;
  std::string output() const;

  TempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  nlohmann::ordered_json settings_;
  std::vector<std::string> origins_;
  std::string caPem_;
  std::string airportId_;
  std::string transportBundle_;
  std::string refreshLabel_;
  std::uint16_t controlPort_ = 0;
  mutable std::mutex logMutex_;
  mutable std::vector<nlohmann::ordered_json> log_;
};

// The panel's request log, oldest first: all of it, the entries of one action, the entries on one
// path.
std::vector<nlohmann::ordered_json> panelLog(const TestPanel& panel);
std::vector<nlohmann::ordered_json> entriesOfAction(const TestPanel& panel, const std::string& action);
std::vector<nlohmann::ordered_json> entriesOnPath(const TestPanel& panel, const std::string& path);
// A request header of a log entry; names compare without regard to case, as HTTP's do.
std::optional<std::string> headerOf(const nlohmann::ordered_json& entry, std::string_view name);

}  // namespace kq::test
