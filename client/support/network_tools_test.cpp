/*
 * Checks the network tools at two levels: the static rules against tables of inputs and expected
 * values, then whole runs whose result text is compared with what the card would show. The runs
 * get their platform from `Scripted`, which replaces the resolver, connection types, interface
 * list and public IP fetch but keeps the system's program runner, so `ScriptedPath` can put fake
 * `ping` and `resolvectl` programs first on PATH. TCP probes and speed tests connect to loopback.
 * The `SpeedTest` fixture adds a TLS server, the roots that verify it and an optional proxy port,
 * and the public IP tests reuse it. The scripted functions point back into `Scripted`, so it must
 * outlive the tools built from it.
 */
#include "client/support/network_tools.h"

#include <fstream>
#include <set>
#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/connect_proxy.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;


// `NetworkTools` keeps a reference to the texts it is given, so they live at namespace scope, past
// the end of each test's tools. The English strings expected below come from this object.
const AppLocalizationsEn kTexts;

// The 172 block is private only for second octets 16 to 31, so 172.15 and 172.32 sit just outside
// it. "172." and "172.x.0.1" have the right first octet but no number to read after it, and must
// give false rather than throw. The IPv6 address fd00::1 does not count as a LAN address here.
TEST(NetworkToolsRules, PrivateLanAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},        {"192.168.1.20", true},  {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.15.0.1", false},     {"172.32.0.1", false},   {"172.", false},       {"172.x.0.1", false},
      {"8.8.8.8", false},        {"192.169.0.1", false},  {"fd00::1", false},    {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(NetworkTools::isPrivateLanAddress(text), expected) << text;
}

// The number is kept as printed and the unit set off by one space: "time<1ms" gives "1 ms" and
// "Average = 7ms" gives "7 ms". With two replies the first time wins, 0.05 and not 0.07. Output
// without a time gives nothing, which is what makes `ping` go on to its TCP fallback.
TEST(NetworkToolsRules, PingLatencyParsing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // iputils on Linux: the first reply's time.
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms\n64 bytes: time=0.07 ms", "0.05 ms"},
      // English Windows below one millisecond.
      {"Reply from 1.1.1.1: bytes=32 time<1ms TTL=128", "1 ms"},
      // Correctly decoded Chinese Windows output: only its average line matches.
      {"来自 1.1.1.1 的回复: 字节=32 时间=12ms TTL=118\n最短 = 11ms，最长 = 13ms，平均 = 12ms", "12 ms"},
      // Chinese output decoded as GBK: the mis-decoded word for time.
      {"鏃堕棿=23ms TTL=118", "23 ms"},
      {"Average = 7ms", "7 ms"},
      {"Request timed out.\nRequest timed out.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(NetworkTools::parsePingLatency(output), expected) << output;
}

// Matching ignores letter case, as "NOT permitted" shows. The last text is a real failure with
// another cause, and must not bring up the tip about administrator rights.
TEST(NetworkToolsRules, PermissionErrors) {
  EXPECT_TRUE(NetworkTools::looksLikePermissionError("The requested operation requires elevation."));
  EXPECT_TRUE(NetworkTools::looksLikePermissionError("Failed: Operation NOT permitted"));
  EXPECT_TRUE(NetworkTools::looksLikePermissionError("Access is denied."));
  EXPECT_FALSE(NetworkTools::looksLikePermissionError("Unit dbus-org.freedesktop.resolve1.service not found."));
}

TEST(NetworkToolsRules, WifiScoresAndLevels) {
  struct Case {
    bool publicIp;
    bool dns;
    std::vector<std::string> local;
    int score;
    std::string_view level;
  };
  // Worked rows: a public IP, DNS and only a public local address give 100 - 30 = 70; no DNS and
  // no local address give 100 - 20 - 20 = 60; nothing good at all gives 80 - 20 - 30 = 30. In the
  // last row one private address among several is enough to avoid the deduction.
  const std::vector<Case> cases = {
      {true, true, {"192.168.1.2"}, 100, kTexts.lowRisk()},
      {false, true, {"10.1.1.1"}, 80, kTexts.mediumRisk()},
      {true, true, {"8.8.4.4"}, 70, kTexts.mediumRisk()},
      {true, false, {}, 60, kTexts.highRisk()},
      {false, false, {}, 40, kTexts.highRisk()},
      {false, false, {"203.0.113.5"}, 30, kTexts.highRisk()},
      {true, true, {"203.0.113.5", "172.20.0.3"}, 100, kTexts.lowRisk()},
  };
  for (const auto& c : cases) {
    const int score = NetworkTools::wifiScore(c.publicIp, c.dns, c.local);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(NetworkTools::wifiRiskLevel(score, kTexts), c.level) << score;
  }
  // `wifiScore` moves in steps of ten or more, so its results never land beside the limits. These
  // direct calls pin them: 85 is the lowest low-risk score and 65 the lowest medium-risk one.
  EXPECT_EQ(NetworkTools::wifiRiskLevel(85, kTexts), kTexts.lowRisk());
  EXPECT_EQ(NetworkTools::wifiRiskLevel(84, kTexts), kTexts.mediumRisk());
  EXPECT_EQ(NetworkTools::wifiRiskLevel(65, kTexts), kTexts.mediumRisk());
  EXPECT_EQ(NetworkTools::wifiRiskLevel(64, kTexts), kTexts.highRisk());
}

// A port is valid from 1 to 65535, so 0 and 65536 are the nearest refused values. Host and port
// are trimmed before they are judged, which makes a host of blanks count as empty.
TEST(NetworkToolsRules, TcpPingInputAndPingArguments) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"example.test", "0", false},    {"example.test", "65536", false}, {"example.test", "abc", false},
      {"", "443", false},              {"  ", "443", false},             {"example.test", "65535", true},
      {" example.test ", " 1 ", true}, {"example.test", "-1", false},
  };
  for (const auto& [host, port, valid] : cases) {
    EXPECT_EQ(NetworkTools::tcpPingTarget(host, port).has_value(), valid) << host << ":" << port;
  }
  // The trimmed host is what comes back, so the padding never reaches the probe or the result
  // text.
  EXPECT_EQ(NetworkTools::tcpPingTarget(" h ", " 1 ")->first, "h");

  // Four requests with a two-second wait for a reply. The "--" ends the options, so what follows
  // can only be read as the host; a leading dash is refused as well, before any program starts.
  EXPECT_EQ(NetworkTools::pingArguments("127.0.0.1"),
            (std::vector<std::string>{"-c", "4", "-W", "2", "--", "127.0.0.1"}));
  EXPECT_FALSE(NetworkTools::pingArguments("-f").has_value());
  EXPECT_FALSE(NetworkTools::pingArguments("").has_value());
}

TEST(NetworkToolsRules, ConnectionLabelsAndModes) {
  using T = ConnectionType;
  // An empty list and a list that contains `none` both read as disconnected, even when Wi-Fi is
  // listed next to it.
  EXPECT_EQ(NetworkTools::describeConnectionTypes({}, kTexts), kTexts.disconnected());
  EXPECT_EQ(NetworkTools::describeConnectionTypes({T::wifi, T::none}, kTexts), kTexts.disconnected());
  // The second `vpn` adds no second label.
  EXPECT_EQ(NetworkTools::describeConnectionTypes({T::vpn, T::wifi, T::vpn, T::ethernet}, kTexts),
            "VPN, Wi-Fi, Ethernet");
  EXPECT_EQ(NetworkTools::describeConnectionTypes({T::mobile, T::bluetooth, T::other}, kTexts),
            "Mobile Network, Bluetooth Network, Other");

  // The columns are mode, bytes, window in milliseconds, header time-out in seconds and label. The
  // seconds in the label are the window. The byte count caps a fast line: 8,000,000 bytes fill the
  // 5 s quick window at 12.8 Mbps, so anything faster finishes before the window ends.
  const std::vector<std::tuple<SpeedTestMode, std::int64_t, int, int, std::string>> modes = {
      {SpeedTestMode::quick, 8'000'000, 5'000, 10, "Quick (5s)"},
      {SpeedTestMode::standard, 18'000'000, 10'000, 16, "Standard (10s)"},
      {SpeedTestMode::accurate, 40'000'000, 20'000, 30, "Accurate (20s)"},
  };
  for (const auto& [mode, bytes, window, headers, label] : modes) {
    const auto preset = NetworkTools::speedTestPreset(mode);
    EXPECT_EQ(preset.downloadBytes, bytes);
    EXPECT_EQ(preset.windowMs, window);
    EXPECT_EQ(preset.headerTimeoutSeconds, headers);
    EXPECT_EQ(NetworkTools::speedTestModeLabel(mode, kTexts), label);
  }
}

TEST(NetworkToolsRules, SpeedSamplesCountTheTimeTaken) {
  // The whole quick download in 2 s: the rate is over 2 s, not over the 5 s window.
  const auto quick = NetworkTools::measuredSample("https://127.0.0.1/__down?bytes=8000000", 8'000'000, 2'000, kTexts);
  EXPECT_DOUBLE_EQ(quick.seconds, 2.0);
  // 8,000,000 bytes are 64,000,000 bits; over 2 s that is 32 decimal megabits per second.
  EXPECT_DOUBLE_EQ(quick.mbps, 32.0);
  // The two figures use different units: the speed is in decimal megabits, the data in units of
  // 1,048,576 bytes, so 8,000,000 bytes show as 7.63 MB.
  EXPECT_EQ(NetworkTools::speedTestResultText(SpeedTestMode::quick, quick, kTexts),
            "Mode: Quick (5s)\nDownload speed: 32.00 Mbps\nDownloaded data: 7.63 MB\nElapsed: 2.00 s\n"
            "Target: https://127.0.0.1/__down?bytes=8000000");
  // Either zero is enough to refuse a sample: no bytes in 500 ms measures nothing, and 1000 bytes
  // in 0 ms would mean dividing by zero.
  for (const auto& [bytes, ms] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 500}, {1000, 0}}) {
    try {
      (void)NetworkTools::measuredSample("u", bytes, ms, kTexts);
      ADD_FAILURE() << bytes << " bytes in " << ms << " ms";
    } catch (const Exception& e) {
      // `toString` puts the type's name before the message; the same prefix turns up in the speed
      // test's failure text further down.
      EXPECT_EQ(e.toString(), "Exception: Insufficient data for speed test");
    }
  }
}

// The base is a whole second, so the fraction comes only from what is added: 42 ms gives ".042",
// and 7 more microseconds append "007", padded to three digits. Date and hour are not compared,
// since the text is in local time and depends on the machine's zone.
TEST(NetworkToolsRules, DiagnosisTimeShowsMicrosecondsOnlyWhenPresent) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto millis = NetworkTools::diagnosisTimeText(base + 42ms);
  const auto micros = NetworkTools::diagnosisTimeText(base + 42ms + 7us);
  EXPECT_EQ(millis.size(), std::string("YYYY-MM-DD HH:MM:SS.mmm").size());
  EXPECT_TRUE(millis.ends_with(".042")) << millis;
  EXPECT_EQ(micros, millis + "007");
}

// Compares the wording literally, so a change to these Chinese texts has to be made here too.
TEST(NetworkToolsRules, ChineseResultTexts) {
  const AppLocalizationsZh zh;
  const std::vector<std::pair<std::string_view, std::string>> texts = {
      {zh.riskRating(), "风险评级"},
      {zh.localIpv4(), "本地 IPv4"},
      {zh.localAddress(), "本地地址"},
      {zh.ethernet(), "有线网络"},
      {zh.currentConnectionIsNotWiFi(), "当前并非 Wi-Fi 连接，无法进行 Wi-Fi 安全评估。\n建议切换 Wi-Fi 后再次检测。"},
      {zh.n1AvoidConnectingToOpenPublic(), "1. 避免连接无密码的公共 Wi-Fi"},
      {zh.n2EnableProxyBeforeVisitingSensitive(), "2. 建议开启代理连接后再访问敏感网站"},
      {zh.n3DisableAutoJoinForUnknown(), "3. 关闭系统自动加入未知热点"},
      {zh.n4KeepYourSystemAndApps(), "4. 定期更新系统和应用补丁"},
      {zh.pleaseEnterAValidHostAnd(), "请输入正确的主机和端口"},
      {zh.tipIfThisFailsDueTo(), "提示：如果因权限失败，请使用管理员权限运行应用或命令。"},
  };
  for (const auto& [shown, expected] : texts) EXPECT_EQ(shown, expected);
  // The domain is put into the text, with no space before the bracket, unlike the English "DNS
  // test (probe.test)".
  EXPECT_EQ(zh.dnsTestOf("a.test"), "DNS 测试(a.test)");
}

// --- the tools over loopback listeners, scripted programs and a scripted platform ---

std::vector<std::string> splitLines(const std::string& text) {
  // `split` keeps empty parts, so a blank line or a trailing line break raises the count that the
  // size checks compare: "a\n" gives two entries.
  std::vector<std::string> out;
  for (const auto& part : QString::fromStdString(text).split(QLatin1Char('\n'))) out.push_back(part.toStdString());
  return out;
}

// A port that refuses: bound once, then released.
int closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  // `listen` without a port lets the system pick a free one. The number has to be read before
  // `close`, because a server that is not listening reports port 0.
  const int port = server.serverPort();
  server.close();
  return port;
}

// Programs first on PATH for the test's lifetime.
class ScriptedPath {
 public:
  // The old PATH stays behind the new directory: a script added here hides the system program of
  // the same name, while commands the scripts call, such as `sleep`, are still found. PATH belongs
  // to the whole process, so the destructor has to put it back for later tests.
  ScriptedPath() : saved_(qgetenv("PATH")) { qputenv("PATH", QByteArray(dir_.path().c_str()) + ":" + saved_); }
  ~ScriptedPath() { qputenv("PATH", saved_); }
  // Leaves only the scripted directory, so a program that was not added cannot be found at all,
  // even if the machine has it.
  void only() { qputenv("PATH", QByteArray(dir_.path().c_str())); }
  // Adding a name again replaces the earlier script, which is how one test plays several outcomes
  // in turn.
  void add(const std::string& name, const std::string& body) {
    const auto path = dir_.file(name);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything can run it. The permissions set next give it the execute bit it needs to be
    // started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path file(const std::string& name) const { return dir_.file(name); }

 private:
  test::TempDir dir_;
  QByteArray saved_;
};

// The platform's functions read these fields when they are called, not when the platform is built,
// so a test can change a field between two runs of the same tools. The resolver looks at `pending`
// first, then `resolveFailure`, then `resolved`.
struct Scripted {
  std::vector<std::string> resolved = {"127.0.0.1"};
  std::optional<std::string> resolveFailure;
  std::vector<ConnectionType> types = {ConnectionType::wifi};
  std::vector<std::string> interfaces = {"127.0.0.1", "fe80::1", "192.168.1.20", "10.0.0.2", "192.168.1.20"};
  std::optional<std::string> publicIp = "203.0.113.9";
  // Each host is noted before the resolver waits, fails or answers, so this also shows look-ups
  // that gave no address, and whether one was started at all.
  std::vector<std::string> resolvedHosts;
  std::shared_ptr<Completer<std::vector<std::string>>> pending;  // a look-up that waits for the test

  NetworkToolsPlatform platform() {
    // Starting from the system platform keeps the real program runner, so time limits, exit codes
    // and error output are exercised on actual child processes.
    auto platform = NetworkToolsPlatform::system(Clock::system());
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // function stored in the platform has to last until the look-up is done. The host is taken by
    // value and does live in the frame.
    platform.resolve = [this](std::string host) -> QCoro::Task<std::vector<std::string>> {
      resolvedHosts.push_back(host);
      if (pending) co_return co_await pending->future();
      if (resolveFailure) throw SocketException(*resolveFailure);
      // Copies: a member named in co_return would be moved out.
      co_return std::vector<std::string>(resolved);
    };
    platform.connectionTypes = [this] { return types; };
    platform.interfaceAddresses = [this] { return interfaces; };
    platform.fetchPublicIp = [this]() -> QCoro::Task<std::optional<std::string>> { co_return std::optional<std::string>(publicIp); };
    return platform;
  }
};

// Cuts the default limits of 12 s, 8 s, 4 s and 500 ms so that time-out cases end quickly. The
// fallback port stays at 443 and the speed test origins stay empty; tests that need them set their
// own.
NetworkToolsSettings fastSettings() {
  NetworkToolsSettings settings;
  settings.testDomain = "probe.test";
  settings.probeAddress = "127.0.0.1";
  settings.pingLimit = 2s;
  settings.flushLimit = 1s;
  settings.probeTimeout = 1s;
  settings.fallbackPause = 10ms;
  return settings;
}

TEST(NetworkToolsRun, TcpPingAgainstAListenerAndAClosedPort) {
  // No accept code is needed: the system completes the handshake for a listening socket, and a
  // probe only has to connect.
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  Scripted scripted;
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());

  const auto ok = test::waitFor(tools.tcpPing(" 127.0.0.1 ", std::to_string(listener.serverPort())));
  ASSERT_TRUE(ok);
  const auto lines = splitLines(*ok);
  ASSERT_EQ(lines.size(), 5u) << *ok;
  EXPECT_EQ(lines[0], "Target: 127.0.0.1:" + std::to_string(listener.serverPort()));
  EXPECT_EQ(lines[1], "Success: 3/3");
  EXPECT_TRUE(lines[2].starts_with("Min: ") && lines[2].ends_with(" ms"));
  EXPECT_TRUE(lines[3].starts_with("Avg: ") && lines[3].find('.') != std::string::npos);

  const auto refused = test::waitFor(tools.tcpPing("127.0.0.1", std::to_string(closedPort())));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("TCPing failed: ")) << *refused;
  EXPECT_EQ(splitLines(*refused).size(), 1u);
  // Two separators mean three joined parts: each of the three probes reports its own failure, all
  // on one line.
  EXPECT_EQ(QString::fromStdString(*refused).count(QStringLiteral(" | ")), 2) << *refused;

  // Bad input is answered with a text, not an exception, and must not leave the tool marked as
  // running.
  EXPECT_EQ(test::waitFor(tools.tcpPing("127.0.0.1", "0")), "Please enter a valid host and port");
  EXPECT_FALSE(tools.isRunning(NetworkTool::tcpPing));
}

TEST(NetworkToolsRun, ASecondStartWhileRunningAndADisposedPageGiveNothing) {
  Scripted scripted;
  scripted.pending = std::make_shared<Completer<std::vector<std::string>>>();
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());
  // The task starts at once and runs to its first real wait. When this call returns, the tool is
  // already marked as running and the resolver has been asked, which the next checks rely on.
  auto first = tools.lookupDomain("a.test");
  EXPECT_TRUE(tools.isRunning(NetworkTool::dnsLookup));
  EXPECT_FALSE(test::waitFor(tools.lookupDomain("b.test")).has_value());
  EXPECT_EQ(scripted.resolvedHosts, std::vector<std::string>{"a.test"});
  // The order matters: the tools are disposed first and the resolver answers afterwards, so a good
  // answer arrives for a page that is gone. It must be dropped, and the running mark still
  // cleared.
  tools.dispose();
  scripted.pending->complete(std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(test::waitFor(std::move(first)).has_value());
  EXPECT_FALSE(tools.isRunning(NetworkTool::dnsLookup));
}

TEST(NetworkToolsRun, PingUsesTheSystemPingAndRefusesOptionHosts) {
  ScriptedPath path;
  // The script writes its arguments to a file before printing a reply, so the test can compare the
  // exact command line the tool used.
  path.add("ping", "echo \"$@\" > " + path.file("args").string() +
                       "\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms'");
  Scripted scripted;
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());
  std::vector<std::string> published;
  auto progress = [&published](const std::string& text) { published.push_back(text); };

  EXPECT_EQ(test::waitFor(tools.ping(" 127.0.0.1 ", progress)), "Ping 127.0.0.1 succeeded, latency: 0.05 ms");
  // Only the start text is published when the system ping reports a time; the growing text belongs
  // to the fallback.
  EXPECT_EQ(published, std::vector<std::string>{"Ping 127.0.0.1 ..."});
  std::string args;
  std::getline(std::ifstream(path.file("args")), args);
  EXPECT_EQ(args, "-c 4 -W 2 -- 127.0.0.1");

  // The file from the first run is removed, so its absence at the end proves that the refused
  // hosts started no program.
  std::filesystem::remove(path.file("args"));
  EXPECT_EQ(test::waitFor(tools.ping("-f", progress)), "Please enter hostname or IP");
  EXPECT_EQ(test::waitFor(tools.ping("   ", progress)), "Please enter hostname or IP");
  EXPECT_FALSE(std::filesystem::exists(path.file("args")));
}

TEST(NetworkToolsRun, SystemPingAgainstLoopback) {
  Scripted scripted;
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());
  const auto result = test::waitFor(tools.ping("127.0.0.1", [](const std::string&) {}));
  ASSERT_TRUE(result);
  // iputils prints "time=0.05 ms"; without ICMP permission the TCP fallback answers instead.
  const bool replied = result->starts_with("Ping 127.0.0.1 succeeded, latency: ") && result->ends_with(" ms");
  // Only the first line is compared, because whether port 443 on loopback answers depends on the
  // machine.
  const bool fellBack = result->starts_with("PING 127.0.0.1 (127.0.0.1): TCP/443");
  EXPECT_TRUE(replied || fellBack) << *result;
}

TEST(NetworkToolsRun, PingFallsBackToTcpWhenPingGivesNoTime) {
  ScriptedPath path;
  path.add("ping", "echo 'Request timed out.'");
  Scripted scripted;
  // Two addresses come back, and the heading must show the first one.
  scripted.resolved = {"127.0.0.1", "::1"};
  auto settings = fastSettings();
  settings.fallbackPort = closedPort();
  NetworkTools tools(scripted.platform(), settings, kTexts, Clock::system());
  std::vector<std::string> published;

  const auto result = test::waitFor(tools.ping("localhost", [&published](const std::string& t) { published.push_back(t); }));
  ASSERT_TRUE(result);
  // A refused connection is shown as "timeout" too. Four probes with none answered make 100% loss,
  // and the round-trip line is left out because there is nothing to average.
  const std::string expected = "PING localhost (127.0.0.1): TCP/" + std::to_string(settings.fallbackPort) +
                               "\n"
                               "tcp_seq=0: timeout\ntcp_seq=1: timeout\ntcp_seq=2: timeout\ntcp_seq=3: timeout\n"
                               "--- localhost ping statistics ---\n"
                               "4 packets transmitted, 0 received, 100% packet loss";
  EXPECT_EQ(*result, expected);
  // The start text, then the text after each of the four probes.
  ASSERT_EQ(published.size(), 5u);
  EXPECT_TRUE(published[1].ends_with("tcp_seq=0: timeout"));
}

TEST(NetworkToolsRun, PingFallbackAfterAHangingPingReportsRoundTrips) {
  ScriptedPath path;
  // `exec` replaces the shell, so the process that was started is itself the one sleeping and
  // stopping it leaves no child behind. It would sleep far past the 300 ms limit set below.
  path.add("ping", "exec sleep 30");
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  Scripted scripted;
  // The failed look-up affects only the address in the heading: the probes go to the host text and
  // still connect, hence 4 received.
  scripted.resolveFailure = "no such host";
  auto settings = fastSettings();
  settings.pingLimit = 300ms;
  settings.fallbackPort = listener.serverPort();
  NetworkTools tools(scripted.platform(), settings, kTexts, Clock::system());

  const auto result = test::waitFor(tools.ping("127.0.0.1", [](const std::string&) {}));
  ASSERT_TRUE(result);
  // The shown address is the host text when resolution fails.
  EXPECT_TRUE(result->starts_with("PING 127.0.0.1 (127.0.0.1): TCP/")) << *result;
  EXPECT_NE(result->find("4 packets transmitted, 4 received, 0% packet loss\nrtt min/avg/max = "), std::string::npos)
      << *result;
}

TEST(NetworkToolsRun, DnsFlushOutcomes) {
  ScriptedPath path;
  Scripted scripted;
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());

  // The script succeeds only when its first argument is `flush-caches`, so the success text also
  // proves that the right argument was passed.
  path.add("resolvectl", "[ \"$1\" = flush-caches ] || exit 9");
  // A blank verification domain falls back to the settings' test domain, probe.test.
  EXPECT_EQ(test::waitFor(tools.flushDnsCache("  ")),
            "Command: resolvectl flush-caches\nResult: DNS cache flushed\nVerification (probe.test): 127.0.0.1");
  EXPECT_EQ(scripted.resolvedHosts.back(), "probe.test");

  // The message goes to the error stream, so the result text must take that in as well. After a
  // failure there is no verification line, although a domain was given.
  path.add("resolvectl", "echo 'Failed to flush caches: Operation not permitted' >&2; exit 1");
  EXPECT_EQ(test::waitFor(tools.flushDnsCache("other.test")),
            "Command: resolvectl flush-caches\n"
            "Result: DNS cache flush failed: Failed to flush caches: Operation not permitted\n"
            "Tip: if this fails due to permissions, run the app/command with administrator privileges.");

  // Sleeps past the 1 s flush limit. A time-out is no permission problem, so no tip follows.
  path.add("resolvectl", "exec sleep 30");
  EXPECT_EQ(test::waitFor(tools.flushDnsCache("")), "Command: resolvectl flush-caches\nResult: DNS cache flush failed: timeout");

  // Both steps are needed: removing the script alone would let a `resolvectl` installed on the
  // machine run instead. What stands between the compared start and end is the system's own error
  // text, which varies.
  std::filesystem::remove(path.file("resolvectl"));
  path.only();
  const auto missing = test::waitFor(tools.flushDnsCache(""));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Command: resolvectl flush-caches\nResult: DNS cache flush failed: ")) << *missing;
  EXPECT_TRUE(missing->ends_with("\nDNS cache flush is not supported on this platform")) << *missing;
}

TEST(NetworkToolsRun, SystemResolverAndUnknownNames) {
  auto platform = NetworkToolsPlatform::system(Clock::system());
  const auto local = test::waitFor(platform.resolve("localhost"));
  // A machine may map localhost to either family, so one of the two loopback addresses is enough.
  EXPECT_TRUE(std::find(local.begin(), local.end(), "127.0.0.1") != local.end() ||
              std::find(local.begin(), local.end(), "::1") != local.end());
  // The top-level name "invalid" is reserved and never resolves, so this fails with or without a
  // network.
  EXPECT_THROW(test::waitFor(platform.resolve("no-such-host.invalid")), SocketException);
}

TEST(NetworkToolsRun, DnsLookup) {
  Scripted scripted;
  scripted.resolved = {"127.0.0.2", "::1", "127.0.0.2"};
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());
  EXPECT_EQ(test::waitFor(tools.lookupDomain("  ")), "Please enter a domain");
  const auto found = test::waitFor(tools.lookupDomain(" a.test "));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->starts_with("Domain: a.test\nResult: 127.0.0.2, ::1\nElapsed: ")) << *found;
  EXPECT_TRUE(found->ends_with(" ms"));
  scripted.resolveFailure = "no such host";
  EXPECT_EQ(test::waitFor(tools.lookupDomain("a.test")), "DNS lookup failed: SocketException: no such host");
}

TEST(NetworkToolsRun, DiagnosisAndWifiCheckTexts) {
  Scripted scripted;
  NetworkTools tools(scripted.platform(), fastSettings(), kTexts, Clock::system());
  const auto diagnosis = test::waitFor(tools.runNetworkDiagnosis());
  ASSERT_TRUE(diagnosis);
  const auto lines = splitLines(*diagnosis);
  ASSERT_EQ(lines.size(), 5u) << *diagnosis;
  EXPECT_EQ(lines[0], "Network type: Wi-Fi");
  EXPECT_EQ(lines[1], "Local IPv4: 10.0.0.2, 192.168.1.20");
  EXPECT_EQ(lines[2], "Public IP: 203.0.113.9");
  EXPECT_TRUE(lines[3].starts_with("DNS test (probe.test): 127.0.0.1 (")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("Diagnosis time: "));

  EXPECT_EQ(*test::waitFor(tools.runWifiSecurityCheck()),
            "Risk rating: Low Risk (100/100)\nLocal address: 10.0.0.2, 192.168.1.20\nPublic address: 203.0.113.9\n"
            "DNS available: Yes\n\nRecommendations:\n1. Avoid connecting to open public Wi-Fi\n"
            "2. Enable proxy before visiting sensitive sites\n3. Disable auto-join for unknown hotspots\n"
            "4. Keep your system and apps updated");

  // Now everything counts against the network: no public IP starts the score at 80, no DNS takes
  // 20, and a local address that is not a private one takes 30, which leaves 30.
  scripted.publicIp.reset();
  scripted.resolveFailure = "down";
  scripted.interfaces = {"203.0.113.5"};
  const auto risky = test::waitFor(tools.runWifiSecurityCheck());
  EXPECT_TRUE(risky->starts_with("Risk rating: High Risk (30/100)\n")) << *risky;
  EXPECT_NE(risky->find("Public address: Fetch failed\nDNS available: No"), std::string::npos);
  const auto failed = test::waitFor(tools.runNetworkDiagnosis());
  EXPECT_NE(failed->find("Public IP: Fetch failed\nDNS test (probe.test): Failed (SocketException: down)"),
            std::string::npos)
      << *failed;

  // Without Wi-Fi among the types the check gives this fixed text in place of a score.
  scripted.types = {ConnectionType::ethernet};
  EXPECT_EQ(test::waitFor(tools.runWifiSecurityCheck()), std::string(kTexts.currentConnectionIsNotWiFi()));
}

// The speed test over a loopback TLS server and the app's own HTTP clients: the endpoints in their
// order, the fixed headers, the rate over the time the bytes took.
class SpeedTest : public ::testing::Test {
 protected:
  // Returning by value works although the class cannot be copied, because the result is built
  // directly in the caller's variable. All three origins point at the one server, so only the
  // request path tells the endpoints apart. The proxy port is read through `this` on each call, so
  // a test may change it after the tools exist.
  NetworkTools tools() {
    NetworkToolsPlatform platform = scripted.platform();
    platform.tlsRoots = &roots;
    platform.localProxyPort = [this] { return proxyPort; };
    NetworkToolsSettings settings = fastSettings();
    settings.sizedDownloadOrigin = settings.fileDownloadOrigin = settings.datDownloadOrigin = server.url("");
    return NetworkTools(std::move(platform), std::move(settings), kTexts, Clock::system());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const test::HttpRequest& request : server.requests()) seen.push_back(request.target);
    return seen;
  }

  Scripted scripted;
  // The order of these members matters: the server's certificate and the roots both come from
  // `ca`, and `defaults` is built on `roots`. With these roots the clients accept the loopback
  // server's certificate.
  test::TestCa ca;
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  SecureSocketContextProvider roots{ca.certificate().certPem};
  PlatformHttpClientDefaults defaults{roots};
  std::optional<std::uint16_t> proxyPort;  // the running connection's, none without one
};

TEST_F(SpeedTest, ARefusedEndpointGivesWayToTheNextAndTheFixedHeadersGoOut) {
  server.on("GET", "/__down", [](const test::HttpRequest&) { return test::HttpResponse::text(403, "no"); });
  server.on("GET", "/100mb.test", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = std::string(3'000'000, 'x'), .chunked = true};
  });
  NetworkTools run = tools();
  const std::optional<std::string> text = test::waitFor(run.runSpeedTest(SpeedTestMode::quick));
  ASSERT_TRUE(text);
  // 3,000,000 / 1,048,576 = 2.86.
  EXPECT_NE(text->find("Downloaded data: 2.86 MB"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with(std::string(kTexts.target()) + ": " + server.url("/100mb.test"))) << *text;
  // The list ends at the endpoint that worked: after a good sample the third one is not asked.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/__down?bytes=8000000", "/100mb.test"}));
  for (const test::HttpRequest& request : server.requests()) {
    EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0 Tessoran/2.1");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_FALSE(request.header("cookie"));
    EXPECT_FALSE(request.header("authorization"));
  }
}

TEST_F(SpeedTest, AWholeSizedDownloadIsRatedOverTheTimeItTook) {
  server.on("GET", "/__down", [](const test::HttpRequest& request) {
    // The full body is sent only when the query asks for exactly the quick preset's size. Any
    // other query gets one byte, which fails the 7.63 MB check below.
    return test::HttpResponse{.status = 200, .body = std::string(request.query == "bytes=8000000" ? 8'000'000 : 1, 'x'),
                              .chunked = true};
  });
  NetworkTools run = tools();
  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::string> text = test::waitFor(run.runSpeedTest(SpeedTestMode::quick));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Downloaded data: 7.63 MB"), std::string::npos) << *text;
  // If the 5 s window had ended the run, the rate over the window and the rate over the time taken
  // would be the same, and the check below would prove nothing.
  ASSERT_LT(took, 5s) << "the window, not the bytes, ended this run";
  // Rated over the time taken: above what 8,000,000 bytes over the 5 s window would give (12.8 Mbps).
  const std::size_t rate = text->find(std::string(kTexts.downloadSpeed()) + ": ");
  ASSERT_NE(rate, std::string::npos) << *text;
  // The 2 skips the ": " after the label, and `stod` stops reading at the blank before the unit.
  EXPECT_GT(std::stod(text->substr(rate + kTexts.downloadSpeed().size() + 2)), 12.8) << *text;
}

TEST_F(SpeedTest, EveryEndpointFailingNamesEachFailure) {
  server.on("GET", "/__down", [](const test::HttpRequest&) { return test::HttpResponse::text(403, "no"); });
  server.on("GET", "/100mb.test", [](const test::HttpRequest&) { return test::HttpResponse::text(404, "no"); });
  // A 200 answer with no body is a failure as well: zero bytes give no rate, so it is reported as
  // insufficient data.
  server.on("GET", "/files/100Mb.dat", [](const test::HttpRequest&) { return test::HttpResponse::text(200, ""); });
  NetworkTools run = tools();
  const std::optional<std::string> text = test::waitFor(run.runSpeedTest(SpeedTestMode::standard));
  // Each part is the endpoint's address and its own failure, joined with " | " in the order tried.
  // The 18,000,000 bytes are the standard preset's.
  const std::string expected =
      "Speed test failed: Exception: " + server.url("/__down?bytes=18000000") +
      ": Exception: Speed test request failed: 403 | " + server.url("/100mb.test") +
      ": Exception: Speed test request failed: 404 | " + server.url("/files/100Mb.dat") + ": Exception: " +
      std::string(kTexts.insufficientDataForSpeedTest());
  EXPECT_EQ(text, expected);
}

// While a connection runs, each endpoint's download goes through its local proxy; the port is read
// as each download starts, so once the connection has ended the next run goes direct.
TEST_F(SpeedTest, WithARunningConnectionTheDownloadsGoThroughItsLocalProxy) {
  server.on("GET", "/__down", [](const test::HttpRequest&) { return test::HttpResponse::text(403, "no"); });
  server.on("GET", "/100mb.test", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = std::string(3'000'000, 'x'), .chunked = true};
  });
  test::ConnectProxy proxy;
  proxyPort = proxy.port();
  NetworkTools run = tools();
  const std::optional<std::string> text = test::waitFor(run.runSpeedTest(SpeedTestMode::quick));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Downloaded data: 2.86 MB"), std::string::npos) << *text;
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  // Two endpoints were tried, so there are two tunnels: each download opens its own, even to the
  // same server.
  EXPECT_EQ(proxy.requestLines(), (std::vector<std::string>{tunnel, tunnel}));
  EXPECT_EQ(server.requests().size(), 2u);

  // The same tools run again without a proxy port. The proxy's count stays at 2 while the server's
  // rises from 2 to 4, so both new requests went direct.
  proxyPort.reset();
  ASSERT_TRUE(test::waitFor(run.runSpeedTest(SpeedTestMode::quick)));
  EXPECT_EQ(proxy.requestLines().size(), 2u);
  EXPECT_EQ(server.requests().size(), 4u);
}

// The page going away stops a download still waiting for its answer: the run ends at once with
// nothing to show, not when the header time-out passes.
TEST_F(SpeedTest, ThePageGoingStopsARunningDownloadAtOnce) {
  std::promise<void> gate;
  // The server holds this answer until the gate opens, so the download stays waiting for its
  // headers.
  server.enqueue({.status = 200, .body = "late", .release = gate.get_future().share()});
  NetworkTools run = tools();
  // Polling for the recorded request makes sure the page goes while the download is under way, not
  // before it has started.
  QTimer asked;  // the page goes once the request is out
  QObject::connect(&asked, &QTimer::timeout, [&] {
    if (!server.requests().empty()) run.dispose();
  });
  asked.start(20ms);
  const auto started = std::chrono::steady_clock::now();
  // The accurate mode has the longest header time-out, 30 s, so ending in under 5 s can only come
  // from the disposal.
  EXPECT_EQ(test::waitFor(run.runSpeedTest(SpeedTestMode::accurate)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(server.requests().size(), 1u) << "no other endpoint was tried";
  // Lets the held answer go before the gate is destroyed; a promise destroyed without a value
  // would hand the waiting side an error instead.
  gate.set_value();
}

// The public IP lookup over the same server: only a plain address in a small, prompt answer.
using PublicIpLookup = SpeedTest;

TEST_F(PublicIpLookup, GivesOnlyAPlainAddressInASmallAnswer) {
  // Three rows hold a good address and must still give nothing. "/page" wraps it in markup,
  // "/failed" comes with status 503, and "/large" has 300 blanks and 11 characters, 311 bytes
  // against the limit of 256, though trimming would leave a valid address.
  const struct {
    const char* path;
    int status;
    std::string body;
    std::optional<std::string> ip;
  } cases[] = {
      {"/v4", 200, "203.0.113.9\n", "203.0.113.9"},       {"/v6", 200, " 2001:db8::7 ", "2001:db8::7"},
      {"/page", 200, "<html>203.0.113.9</html>", std::nullopt}, {"/failed", 503, "203.0.113.9", std::nullopt},
      {"/large", 200, std::string(300, ' ') + "203.0.113.9", std::nullopt}, {"/empty", 200, "", std::nullopt},
  };
  for (const auto& row : cases) {
    server.on("GET", row.path, [&row](const test::HttpRequest&) { return test::HttpResponse::text(row.status, row.body); });
    EXPECT_EQ(test::waitFor(fetchPublicIpText(QtPlatformHttpClient::factory(defaults), server.url(row.path),
                                              Clock::system())),
              row.ip)
        << row.path;
  }
}


// The tools speak to outside services as an anonymous client: whatever a server sets, no request
// carries a cookie, a session token or the device's id, only the transport's and the tool's own
// headers.
TEST_F(PublicIpLookup, TheToolsSendOnlyTheirFixedHeadersEvenAfterAServerSetsACookie) {
  // `Path=/` makes the cookie valid for every path on the server, so a client that stored it would
  // send it with its next request, whichever endpoint that is.
  const std::vector<std::pair<std::string, std::string>> cookie = {{"Set-Cookie", "visitor=tracked-1; Path=/"}};
  server.on("GET", "/__down", [&](const test::HttpRequest&) {
    return test::HttpResponse{.status = 403, .headers = cookie, .body = "no"};
  });
  server.on("GET", "/100mb.test", [&](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .headers = cookie, .body = std::string(3'000'000, 'x'), .chunked = true};
  });
  server.on("GET", "/ip", [&](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .headers = cookie, .body = "203.0.113.9"};
  });
  // Both look-ups use the same factory, so a cookie kept in state they share would show in the
  // second one.
  const PlatformHttpClientFactory http = QtPlatformHttpClient::factory(defaults);
  ASSERT_EQ(test::waitFor(fetchPublicIpText(http, server.url("/ip"), Clock::system())), "203.0.113.9");
  NetworkTools run = tools();
  ASSERT_TRUE(test::waitFor(run.runSpeedTest(SpeedTestMode::quick)));
  ASSERT_EQ(test::waitFor(fetchPublicIpText(http, server.url("/ip"), Clock::system())), "203.0.113.9");

  // A list of allowed names also catches an identifying header nobody thought to name here. The
  // names are in lower case because header names ignore case and are lowered before the
  // comparison.
  const std::set<std::string> allowed = {"host", "connection", "accept", "user-agent", "accept-encoding",
                                         "accept-language"};
  // Look-up, refused download, good download, look-up: the last three follow an answer that set
  // the cookie.
  ASSERT_EQ(server.requests().size(), 4u);
  for (const test::HttpRequest& request : server.requests()) {
    EXPECT_TRUE(request.header("user-agent") && request.header("accept")) << request.target;
    for (const auto& [name, value] : request.headers) {
      const std::string lower = QString::fromStdString(name).toLower().toStdString();
      EXPECT_TRUE(allowed.count(lower)) << request.target << " carried " << name << ": " << value;
      // Looks at the value as well, in case the cookie's content comes back under an allowed
      // header name.
      EXPECT_EQ(value.find("tracked-1"), std::string::npos) << request.target << " sent the cookie back";
    }
  }
}

}  // namespace
}  // namespace kq
