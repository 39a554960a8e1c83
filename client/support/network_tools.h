#pragma once
// The logic behind the tools page's network cards: network diagnosis, Wi-Fi security check, DNS
// lookup, DNS cache flush, Ping and TCPing. Each tool is one operation that turns what it measures
// into the card's multi-line result text. The platform parts (resolver, interface list,
// connectivity, public IP fetch, child processes) sit behind `NetworkToolsPlatform` so tests can
// script them; TCP probes use real sockets and are tested against loopback listeners.
//
// A tool's start is ignored while that tool runs. An operation gives its result, or nothing when
// the tools were disposed meanwhile (the page is gone) or the run keeps the previous result.
// Nothing is stored, logged or sent to telemetry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/platform/child_process.h"
#include "client/net/platform_http_client.h"

namespace kq {

class AppLocalizations;
class Clock;
class SecureSocketContextProvider;
class StreamingDownload;

// The connectivity plug-in's connection types.
enum class ConnectionType { bluetooth, wifi, ethernet, mobile, none, vpn, other };

enum class SpeedTestMode { quick, standard, accurate };

struct SpeedTestPreset {
  std::int64_t downloadBytes = 0;
  int windowMs = 0;
  int headerTimeoutSeconds = 0;
};

struct SpeedTestResult {
  std::string url;
  std::int64_t bytes = 0;
  double seconds = 0;
  double mbps = 0;  // decimal megabits per second
};

struct TcpProbeResult {
  bool ok = false;
  std::int64_t elapsedMs = 0;
  std::string message;  // "ok", or the failure's text
};

struct DnsFlushOutcome {
  bool success = false;
  std::string commandLine;
  std::string output;
};

struct DnsFlushReport {
  bool supported = true;
  DnsFlushOutcome outcome;
  bool permissionHint = false;
};

enum class NetworkTool { diagnosis, wifiCheck, speedTest, dnsLookup, dnsFlush, ping, tcpPing };

struct NetworkToolsPlatform {
  // Addresses in resolver order, any family; fails with the resolver's error.
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> resolve;
  std::function<std::vector<ConnectionType>()> connectionTypes;
  // Every address of every interface, loopback and link-local included: the tools filter them.
  std::function<std::vector<std::string>()> interfaceAddresses;
  std::function<QCoro::Task<std::optional<std::string>>()> fetchPublicIp;
  // Runs a program to its end within the limit; fails with ProcessException when it cannot start.
  std::function<QCoro::Task<ChildProcessResult>(std::string program, std::vector<std::string> arguments,
                                                std::chrono::milliseconds limit)>
      runProgram;
  // The running connection's local HTTP proxy port, read as each speed test download starts; none
  // while no connection runs (the download then goes direct).
  std::function<std::optional<std::uint16_t>()> localProxyPort;
  // The roots the speed test's TLS connections are verified against.
  SecureSocketContextProvider* tlsRoots = nullptr;

  // The system resolver, the interface list, child processes and the process's TLS roots;
  // connectivity, the public IP fetch and the proxy port are the wiring's (they need the app's HTTP
  // factory, the connectivity service and the connection).
  static NetworkToolsPlatform system(Clock& clock);
};

// The public IP as a plain-text lookup service gives it: one GET without redirects, 5 s to the
// headers and 5 s to the body, at most 256 bytes; none unless the trimmed answer is an IP address.
QCoro::Task<std::optional<std::string>> fetchPublicIpText(PlatformHttpClientFactory http, std::string url,
                                                          Clock& clock);

struct NetworkToolsSettings {
  std::string testDomain;    // always resolves; the DNS checks' target and the lookup's default
  std::string probeAddress;  // a public resolver's IPv4 address; the Ping and TCPing default
  int fallbackPort = 443;    // the TCP fallback of Ping
  std::chrono::milliseconds pingLimit{12000};
  std::chrono::milliseconds flushLimit{8000};
  std::chrono::milliseconds probeTimeout{4000};
  std::chrono::milliseconds fallbackPause{500};
  // The speed test's endpoints, each "https://host[:port]", tried in this order: a sized download
  // ("/__down?bytes=N"), then two 100 MB files ("/100mb.test", "/files/100Mb.dat").
  std::string sizedDownloadOrigin;
  std::string fileDownloadOrigin;
  std::string datDownloadOrigin;
};

class NetworkTools {
 public:
  using Publish = std::function<void(const std::string&)>;

  NetworkTools(NetworkToolsPlatform platform, NetworkToolsSettings settings, const AppLocalizations& texts,
               Clock& clock);
  ~NetworkTools();
  NetworkTools(const NetworkTools&) = delete;
  NetworkTools& operator=(const NetworkTools&) = delete;

  // The page is gone: loops stop and nothing more is given.
  void dispose();
  bool isRunning(NetworkTool tool) const;

  // Unexpected failures of the diagnosis, the Wi-Fi check and TCPing propagate to the caller (the
  // app's top-level handler); every other failure is the tool's result text.
  QCoro::Task<std::optional<std::string>> runNetworkDiagnosis();
  QCoro::Task<std::optional<std::string>> runWifiSecurityCheck();
  QCoro::Task<std::optional<std::string>> lookupDomain(std::string domainText);
  QCoro::Task<std::optional<std::string>> flushDnsCache(std::string verifyDomainText);
  // Publishes its start text and the fallback's growing text along the way.
  QCoro::Task<std::optional<std::string>> ping(std::string hostText, Publish progress);
  QCoro::Task<std::optional<std::string>> tcpPing(std::string hostText, std::string portText);
  QCoro::Task<std::optional<std::string>> runSpeedTest(SpeedTestMode mode);
  // One endpoint's sample: the bytes read within the preset's window once the headers are in.
  QCoro::Task<SpeedTestResult> downloadSample(std::shared_ptr<StreamingDownload> client, std::string url,
                                              SpeedTestPreset preset);
  // A download through the running connection's local proxy, else direct; 6 s to connect.
  std::shared_ptr<StreamingDownload> speedTestClient() const;
  std::vector<std::string> speedTestUrls(const SpeedTestPreset& preset) const;

  QCoro::Task<TcpProbeResult> tcpProbe(std::string host, int port, std::chrono::milliseconds timeout);
  QCoro::Task<DnsFlushOutcome> runDnsFlushCommand();
  std::vector<std::string> listLocalAddresses() const;

  static bool isPrivateLanAddress(const std::string& text);
  static bool looksLikePermissionError(const std::string& output);
  static std::optional<std::string> parsePingLatency(const std::string& output);
  static std::string describeConnectionTypes(const std::vector<ConnectionType>& types, const AppLocalizations& texts);
  // 100 with a public IP, else 80; -20 without DNS; -20 without any local address, else -30 when
  // none of them is a private LAN address.
  static int wifiScore(bool hasPublicIp, bool dnsAvailable, const std::vector<std::string>& localAddresses);
  static std::string_view wifiRiskLevel(int score, const AppLocalizations& texts);
  // The host and port of a TCPing, or nothing when the input is not valid.
  static std::optional<std::pair<std::string, int>> tcpPingTarget(const std::string& hostText,
                                                                  const std::string& portText);
  // The arguments of the system ping, or nothing for a host that could be read as an option.
  static std::optional<std::vector<std::string>> pingArguments(const std::string& host);
  static SpeedTestPreset speedTestPreset(SpeedTestMode mode);
  // The rate over the time the bytes actually took; fails with Exception (the general one) when under 1 ms
  // passed or nothing arrived.
  static SpeedTestResult measuredSample(std::string url, std::int64_t bytes, std::int64_t elapsedMs,
                                        const AppLocalizations& texts);
  static std::string speedTestResultText(SpeedTestMode mode, const SpeedTestResult& result,
                                         const AppLocalizations& texts);
  static std::string_view speedTestModeLabel(SpeedTestMode mode, const AppLocalizations& texts);
  // YYYY-MM-DD HH:MM:SS.mmm in local time, plus three microsecond digits when those are not zero.
  static std::string diagnosisTimeText(std::chrono::system_clock::time_point at);

  static constexpr const char* kFlushProgram = "resolvectl";
  static constexpr const char* kFlushCommandLine = "resolvectl flush-caches";

 private:
  class RunGuard;
  struct Shared;

  QCoro::Task<std::string> pingFallback(std::string host, Publish progress);

  NetworkToolsPlatform platform_;
  NetworkToolsSettings settings_;
  const AppLocalizations& texts_;
  Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kq
