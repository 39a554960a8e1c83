/*
 * Drives the watchdog's tick with scripted memory samples and a host that records what the check
 * does to it. Each tick takes one sample from the front of the queue, while the hit count and the
 * tripped flag stay in the host between ticks, as a run of samples needs. The tests then compare
 * log lines, crash reports, the failure message and the number of disconnects.
 */
#include "client/lanes/tun_memory_watchdog.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

constexpr std::int64_t kGiB = 1073741824;

class RecordingHost : public TunMemoryWatchdogHost {
 public:
  bool nativeTunSessionRunning() const override { return running; }
  int& hardLimitHits() override { return hits; }
  bool& tripped() override { return trippedFlag; }
  // An empty queue stands for memory that cannot be read, so a test must queue one sample for each
  // tick that is meant to succeed.
  std::optional<std::int64_t> residentMemoryBytes() override {
    if (samples.empty()) return std::nullopt;
    auto next = samples.front();
    samples.pop_front();
    return next;
  }
  std::string platformWord() const override { return "linux"; }
  RouteMode routeMode() const override { return RouteMode::rule; }
  TunnelMode tunnelMode() const override { return TunnelMode::tun; }
  void setLastFailureMessage(const std::string& message) override { failure = message; }
  void log(const std::string& line) override { lines.push_back(line); }
  void recordCrashReport(const std::string& kind, const std::string& message, const nlohmann::ordered_json& data) override {
    crashes.push_back({kind, message, data});
  }
  QCoro::Task<void> userDisconnect() override {
    ++disconnects;
    co_return;
  }

  struct Crash {
    std::string kind;
    std::string message;
    nlohmann::ordered_json data;
  };
  bool running = true;
  int hits = 0;
  bool trippedFlag = false;
  std::deque<std::int64_t> samples;
  // Optional, so a message that was never set differs from an empty one.
  std::optional<std::string> failure;
  std::vector<std::string> lines;
  std::vector<Crash> crashes;
  int disconnects = 0;
};

const ServerNode kNode("198.51.100.7", "n", 443, "vless", nlohmann::ordered_json::object());

// Runs one check per sample; the number of the check that disconnected (0: none).
int runSamples(const std::shared_ptr<RecordingHost>& host, std::vector<std::int64_t> samples) {
  host->samples.assign(samples.begin(), samples.end());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    test::waitFor(TunMemoryWatchdog::tick(host, kNode));
    // Counts from 1 and stops at the disconnect, leaving later samples in the queue.
    if (host->disconnects > 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

TEST(TunMemoryWatchdog, OnlyTwoHardLimitSamplesInARowDisconnect) {
  struct Row {
    const char* what;
    std::vector<std::int64_t> samples;
    int disconnectAt;
    std::size_t logged;
  };
  // A trip logs one line more than its samples. In the third row the hits go 1, 0, 1, 2, because
  // 3113851290 is under the limit of 3221225472, so the fourth check disconnects after four sample
  // lines and one message line. The rows around the limit differ by one byte and show that the
  // limit itself counts as a hit.
  const Row rows[] = {
      {"below the warning level", {kGiB - 1, 512 << 20, kGiB - 1}, 0, 0},
      {"1.5 GiB logs every sample", {kGiB * 3 / 2, kGiB * 3 / 2, kGiB * 3 / 2}, 0, 3},
      {"a lower sample resets the run", {3329228800, 3113851290, 3329228800, 3435973836}, 4, 5},
      {"exactly the hard limit counts", {3221225472, 3221225472}, 2, 3},
      {"one below it does not", {3221225471, 3221225471, 3221225471}, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new host for each row, so that no hit count or tripped flag carries over.
    auto host = std::make_shared<RecordingHost>();
    EXPECT_EQ(runSamples(host, row.samples), row.disconnectAt);
    EXPECT_EQ(host->lines.size(), row.logged);
    EXPECT_EQ(host->trippedFlag, row.disconnectAt > 0);
    EXPECT_EQ(host->crashes.size(), row.disconnectAt > 0 ? 1u : 0u);
  }
}

TEST(TunMemoryWatchdog, TheTripCarriesOneMebibyteTextInLogMessageAndReport) {
  auto host = std::make_shared<RecordingHost>();
  // Two hard-limit samples give two sample lines and then the message, which is why the lines
  // below are read at indexes 1 and 2. 3329228800 / 1048576 is exactly 3175.
  ASSERT_EQ(runSamples(host, {3329228800, 3329228800}), 2);
  EXPECT_EQ(host->lines[1], "[MirdCore] TUN memory watchdog: rss=3175.0MB platform=linux protocol=vless");
  const std::string message =
      "TUN memory usage exceeded 3175.0MB; disconnected to protect the system from an out-of-memory condition.";
  EXPECT_EQ(host->failure, message);
  EXPECT_EQ(host->lines[2], "[MirdCore] " + message);
  ASSERT_EQ(host->crashes.size(), 1u);
  EXPECT_EQ(host->crashes[0].kind, "tun_memory_hard_limit");
  EXPECT_EQ(host->crashes[0].message, message);
  // Compared as dumped text, so the order of the keys and the types count too: the byte values are
  // numbers, while rss_mb is the same text as in the log.
  EXPECT_EQ(host->crashes[0].data.dump(),
            R"({"rss_bytes":3329228800,"rss_mb":"3175.0","hard_limit_bytes":3221225472,"platform":"linux",)"
            R"("route_mode":"rule","tunnel_mode":"tun","protocol":"vless"})");
  // Tripped: silent until started again.
  host->samples = {4 * kGiB};
  // The sample is far above the limit, so the tripped flag alone keeps the line count at 3 and the
  // disconnects at 1.
  test::waitFor(TunMemoryWatchdog::tick(host, kNode));
  EXPECT_EQ(host->lines.size(), 3u);
  EXPECT_EQ(host->disconnects, 1);
}

TEST(TunMemoryWatchdog, NothingIsSampledOutsideANativeTunSessionAndAFailedReadRaises) {
  auto host = std::make_shared<RecordingHost>();
  host->running = false;
  host->samples = {4 * kGiB};
  test::waitFor(TunMemoryWatchdog::tick(host, kNode));
  // The sample is still queued, which shows that the tick returned before reading the memory.
  EXPECT_EQ(host->samples.size(), 1u);
  host->running = true;
  host->samples.clear();
  EXPECT_THROW(test::waitFor(TunMemoryWatchdog::tick(host, kNode)), StateError);
  EXPECT_EQ(TunMemoryWatchdog::mebibytes(1610612736), "1536.0");
  // 1 GiB is 1024 MiB, and 104858 bytes are just over a tenth of one, so the first decimal shows.
  EXPECT_EQ(TunMemoryWatchdog::mebibytes(1073741824 + 104858), "1024.1");
}

}  // namespace
}  // namespace kq
