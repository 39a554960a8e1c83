/*
 * Runs a page's network tools: diagnosis, Wi-Fi check, speed test, DNS lookup and flush, ping and
 * TCP ping. Each tool is a coroutine that takes a RunGuard, waits on calls supplied by
 * NetworkToolsPlatform, and returns finished text to show, or nullopt when the run was refused or
 * the page was disposed meanwhile. The guard holds the shared state by shared_ptr, so a run can
 * still ask gone() after a wait, when the NetworkTools object may no longer exist. Scoring,
 * parsing and formatting sit in functions that do not wait, which the coroutines apply to what
 * they gathered.
 */
#include "client/support/network_tools.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <set>

#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/net/secure_socket_context.h"
#include "client/net/streaming_download.h"

namespace kq {

// State that must stay readable after NetworkTools is destroyed, because a suspended run may
// resume later and look at it.
struct NetworkTools::Shared {
  bool disposed = false;
  // Holds a tool from the start of its run until the guard of that run is destroyed; different
  // tools may run side by side.
  std::set<NetworkTool> running;
  std::weak_ptr<StreamingDownload> download;  // the speed test's, closed when the page goes
};

// Marks a tool running for one run; a second start while it runs is refused.
class NetworkTools::RunGuard {
 public:
  RunGuard(std::shared_ptr<Shared> shared, NetworkTool tool) : shared_(std::move(shared)), tool_(tool) {
    // insert reports false in second when the tool is already in the set, so one call both tests
    // and marks. After disposal nothing is inserted.
    started_ = !shared_->disposed && shared_->running.insert(tool_).second;
  }
  ~RunGuard() {
    // Only the guard that made the mark removes it. A refused guard that erased here would let a
    // third start overlap the run still going.
    if (started_) shared_->running.erase(tool_);
  }
  // A copy would erase the mark a second time, possibly after another run had set it again.
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  bool started() const { return started_; }
  // Reads the shared flag rather than the NetworkTools object, so it is valid after that object is
  // destroyed.
  bool gone() const { return shared_->disposed; }

 private:
  // Shared ownership keeps the flag and the set alive until the coroutine holding this guard has
  // ended.
  std::shared_ptr<Shared> shared_;
  NetworkTool tool_;
  bool started_ = false;
};

namespace {

// Goes through QString so that Unicode white space is removed too, not only ASCII blanks.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on the text so far, not on the index. With "\n", {"a", "", "b"} gives
    // a blank line between a and b, while an empty first part adds nothing.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Keeps the first occurrence of each item and the original order, which sorting would lose. The
// search is linear per item, which suits the short lists it gets here.
std::vector<std::string> distinct(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

std::string line(std::string_view label, const std::string& value) { return std::string(label) + ": " + value; }

// Fixed notation with the given number of decimals: fixed(11.333, 1) gives "11.3".
std::string fixed(double value, int decimals) { return QString::number(value, 'f', decimals).toStdString(); }

// Turns a caught failure into text by rethrowing it. The pointer must not be null, and a thrown
// object outside both listed types gives an empty string.
std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    // Tried before std::exception so that an AppException is shown by its own toString().
    return e.toString();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The platform decodes child output as the locale's encoding; malformed bytes become U+FFFD.
std::string decoded(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// Both streams trimmed, empty ones left out, one per line.
std::string joinedOutput(const ChildProcessResult& run) {
  std::vector<std::string> parts;
  // Standard output comes first, so an error message follows the regular output when both have
  // text.
  for (const auto* stream : {&run.standardOutput, &run.standardError}) {
    auto text = trimmed(decoded(*stream));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return joined(parts, "\n");
}

// Uses the monotonic clock, so a change of the system time during a run cannot distort a duration.
std::int64_t elapsedMs(Clock& clock, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - since).count();
}

// Turns Qt's callback lookup into an awaitable one. A failed lookup arrives as a SocketException
// that names the host; a successful one gives the addresses as text in Qt's order.
QCoro::Task<std::vector<std::string>> systemResolve(std::string host) {
  auto answer = std::make_shared<Completer<std::vector<std::string>>>();
  // The application object is the context, so the callback does not depend on the page's lifetime.
  // The callback owns the completer too, so an answer that arrives after the caller timed out
  // still finds it alive.
  QHostInfo::lookupHost(QString::fromStdString(host), QCoreApplication::instance(), [answer](const QHostInfo& info) {
    if (answer->isCompleted()) return;
    if (info.error() != QHostInfo::NoError) {
      answer->fail(std::make_exception_ptr(SocketException("Failed host lookup: '" + info.hostName().toStdString() +
                                                           "' (" + info.errorString().toStdString() + ")")));
      return;
    }
    std::vector<std::string> addresses;
    for (const auto& address : info.addresses()) addresses.push_back(address.toString().toStdString());
    answer->complete(std::move(addresses));
  });
  co_return co_await answer->future();
}

}  // namespace

// Fills in the calls the system itself can serve. connectionTypes, fetchPublicIp and
// localProxyPort are not assigned here; of these only localProxyPort is tested before use, in
// speedTestClient.
NetworkToolsPlatform NetworkToolsPlatform::system(Clock& clock) {
  NetworkToolsPlatform platform;
  platform.resolve = systemResolve;
  platform.interfaceAddresses = [] {
    std::vector<std::string> out;
    for (const auto& address : QNetworkInterface::allAddresses()) out.push_back(address.toString().toStdString());
    return out;
  };
  // The clock is captured by reference, so it has to outlive this platform object and its copies.
  platform.runProgram = [&clock](std::string program, std::vector<std::string> arguments,
                                 std::chrono::milliseconds limit) {
    return runChildToCompletion(std::move(program), std::move(arguments), limit, clock);
  };
  platform.tlsRoots = &SecureSocketContextProvider::instance();
  return platform;
}

namespace {

// Upper bound in bytes for the body. An address is far shorter, so a longer answer is given up
// instead of being collected in memory.
constexpr std::size_t kPublicIpAnswerLimit = 256;

// Sends the request and reads the body, with a separate five-second limit for each step, so both
// together may take about ten seconds. Every problem leaves as an exception, which
// fetchPublicIpText turns into nullopt.
QCoro::Task<std::string> readPublicIp(std::shared_ptr<PlatformHttpClient> client, std::string url, Clock& clock) {
  PlatformHttpRequest request;
  request.url = std::move(url);
  request.headers = {{"accept", "text/plain"}};
  // With redirects not followed, a redirect answer keeps its own status and fails the check for
  // 200 below.
  request.followRedirects = false;
  request.persistentConnection = false;
  const PlatformHttpResponse answer = co_await withTimeout(client->send(std::move(request)), std::chrono::seconds(5), clock);
  if (answer.status != 200) throw StateError("public IP lookup answered HTTP " + std::to_string(answer.status));
  // The client is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures live in the lambda object and end with it.
  const auto readAll = [](std::shared_ptr<PlatformHttpClient> reader) -> QCoro::Task<std::string> {
    std::string body;
    while (std::optional<std::string> piece = co_await reader->readBody()) {
      // Tested before appending, so the body never grows past the limit: 250 bytes held plus a
      // piece of 10 throws, while exactly 256 in total is accepted.
      if (body.size() + piece->size() > kPublicIpAnswerLimit) throw StateError("public IP answer over its limit");
      body += *piece;
    }
    co_return body;
  };
  co_return co_await withTimeout(readAll(client), std::chrono::seconds(5), clock);
}

}  // namespace

// Returns the address only when the whole trimmed answer parses as one; a failed request, another
// status or a page of HTML all end as nullopt.
QCoro::Task<std::optional<std::string>> fetchPublicIpText(PlatformHttpClientFactory http, std::string url,
                                                          Clock& clock) {
  const std::shared_ptr<PlatformHttpClient> client = http();
  // A local object closes the client on each way out of the coroutine, the early returns included.
  struct Close {
    std::shared_ptr<PlatformHttpClient> client;
    ~Close() { client->close(); }
  } closeOnExit{client};
  std::string body;
  try {
    body = co_await readPublicIp(client, std::move(url), clock);
  } catch (...) {
    co_return std::nullopt;
  }
  const std::string text = trimmed(body);
  // The parse serves only as a check; the text goes back as the service wrote it, not in Qt's
  // normalised form.
  if (QHostAddress address; !address.setAddress(QString::fromStdString(text))) co_return std::nullopt;
  co_return text;
}

NetworkTools::NetworkTools(NetworkToolsPlatform platform, NetworkToolsSettings settings, const AppLocalizations& texts,
                           Clock& clock)
    : platform_(std::move(platform)),
      settings_(std::move(settings)),
      texts_(texts),
      clock_(clock),
      shared_(std::make_shared<Shared>()) {}

// Disposing here covers an owner that never called dispose(). After an earlier call it sets the
// same flag again and may close the download again.
NetworkTools::~NetworkTools() { dispose(); }

// Stops new runs and makes the current ones end quietly. Other tools are not interrupted: they go
// on to their next gone() or disposed check and drop their result there.
void NetworkTools::dispose() {
  shared_->disposed = true;
  // The weak pointer yields nothing once the speed test has released its client, so only a
  // download still in use is closed.
  if (const std::shared_ptr<StreamingDownload> download = shared_->download.lock()) download->close();
}

bool NetworkTools::isRunning(NetworkTool tool) const { return shared_->running.count(tool) != 0; }

// --- pure rules ---

bool NetworkTools::isPrivateLanAddress(const std::string& text) {
  if (text.starts_with("10.") || text.starts_with("192.168.")) return true;
  if (!text.starts_with("172.")) return false;
  const auto parts = QString::fromStdString(text).split(QLatin1Char('.'));
  if (parts.size() < 2) return false;
  bool ok = false;
  const int second = parts[1].toInt(&ok);
  // ok guards against a second part that is not a number, for which toInt returns 0.
  return ok && second >= 16 && second <= 31;
}

bool NetworkTools::looksLikePermissionError(const std::string& output) {
  static constexpr std::array<const char*, 6> kPhrases = {"access is denied",    "permission denied",
                                                          "operation not permitted", "requires elevation",
                                                          "run as administrator", "not permitted"};
  // The phrases are written in lower case, so the output is lowered before the search.
  const auto text = lower(output);
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&text](const char* phrase) { return text.find(phrase) != std::string::npos; });
}

std::optional<std::string> NetworkTools::parsePingLatency(const std::string& output) {
  // The first form also reads Chinese Windows output decoded as GBK ("鏃堕棿", "锛?").
  static const std::array<QRegularExpression, 2> kPatterns = {
      QRegularExpression(QString::fromUtf8(R"((?:time|鏃堕棿)\s*[<=>锛?=]?\s*([0-9]+(?:\.[0-9]+)?)\s*ms)")),
      QRegularExpression(QString::fromUtf8(R"((?:Average|平均)\s*[:=]?\s*([0-9]+(?:\.[0-9]+)?)\s*ms)")),
  };
  const auto text = QString::fromStdString(output);
  for (const auto& pattern : kPatterns) {
    const auto match = pattern.match(text);
    // Only the number is taken and the unit is written anew, so "time=12.3 ms" and "time=12.3ms"
    // both give "12.3 ms".
    if (match.hasMatch()) return match.captured(1).toStdString() + " ms";
  }
  return std::nullopt;
}

std::string NetworkTools::describeConnectionTypes(const std::vector<ConnectionType>& types,
                                                  const AppLocalizations& texts) {
  // A none entry anywhere in the list outweighs the other types, and an empty list reads as
  // disconnected too.
  if (types.empty() || std::find(types.begin(), types.end(), ConnectionType::none) != types.end()) {
    return std::string(texts.disconnected());
  }
  std::vector<std::string> labels;
  for (const auto type : types) {
    switch (type) {
      case ConnectionType::bluetooth: labels.emplace_back(texts.bluetoothNetwork()); break;
      case ConnectionType::wifi: labels.emplace_back(texts.wiFi()); break;
      case ConnectionType::ethernet: labels.emplace_back(texts.ethernet()); break;
      case ConnectionType::mobile: labels.emplace_back(texts.mobileNetwork()); break;
      case ConnectionType::vpn: labels.emplace_back(texts.vpn()); break;
      case ConnectionType::other: labels.emplace_back(texts.other()); break;
      // Cannot be reached after the check above; it keeps the switch complete for the enum.
      case ConnectionType::none: break;
    }
  }
  // Two adapters of the same type would repeat their label, so duplicates are dropped.
  return joined(distinct(labels), ", ");
}

// Starts at 100 with a public address and 80 without, then takes off 20 for failed DNS and either
// 20 for no local address or 30 when none is private. The lowest result is 80 - 20 - 30 = 30, so
// no clamping is needed.
int NetworkTools::wifiScore(bool hasPublicIp, bool dnsAvailable, const std::vector<std::string>& localAddresses) {
  int score = hasPublicIp ? 100 : 80;
  if (!dnsAvailable) score -= 20;
  if (localAddresses.empty()) {
    score -= 20;
  } else if (std::none_of(localAddresses.begin(), localAddresses.end(), isPrivateLanAddress)) {
    score -= 30;
  }
  return score;
}

// Both bounds are inclusive. A missing public address alone gives 80, medium; together with failed
// DNS it gives 60, high.
std::string_view NetworkTools::wifiRiskLevel(int score, const AppLocalizations& texts) {
  if (score >= 85) return texts.lowRisk();
  if (score >= 65) return texts.mediumRisk();
  return texts.highRisk();
}

std::optional<std::pair<std::string, int>> NetworkTools::tcpPingTarget(const std::string& hostText,
                                                                      const std::string& portText) {
  const auto host = trimmed(hostText);
  bool ok = false;
  // toInt yields ok = false for empty text, letters or overflow, so these are refused along with
  // ports such as 0 and 70000.
  const int port = QString::fromStdString(portText).trimmed().toInt(&ok);
  if (host.empty() || !ok || port < 1 || port > 65535) return std::nullopt;
  return std::make_pair(host, port);
}

std::optional<std::vector<std::string>> NetworkTools::pingArguments(const std::string& host) {
  if (host.empty() || host.starts_with('-')) return std::nullopt;
  // "--" ends the options, so the host is read as an operand. Four requests go out, the same
  // number pingFallback makes over TCP.
  return std::vector<std::string>{"-c", "4", "-W", "2", "--", host};
}

// The measuring windows of 5, 10 and 20 seconds match the durations in speedTestModeLabel; change
// both together.
SpeedTestPreset NetworkTools::speedTestPreset(SpeedTestMode mode) {
  switch (mode) {
    case SpeedTestMode::quick: return {8'000'000, 5'000, 10};
    case SpeedTestMode::standard: return {18'000'000, 10'000, 16};
    case SpeedTestMode::accurate: return {40'000'000, 20'000, 30};
  }
  // Reached only for a value outside the enum, which gives a value-initialised preset.
  return {};
}

SpeedTestResult NetworkTools::measuredSample(std::string url, std::int64_t bytes, std::int64_t elapsedMs,
                                             const AppLocalizations& texts) {
  // Without this check a zero time would divide by zero below. The exception makes runSpeedTest
  // note the failure and go on to the next address.
  if (elapsedMs < 1 || bytes <= 0) throw Exception(std::string(texts.insufficientDataForSpeedTest()));
  SpeedTestResult result;
  result.url = std::move(url);
  result.bytes = bytes;
  result.seconds = static_cast<double>(elapsedMs) / 1000.0;
  // Decimal megabits: 10,000,000 bytes in 5,000 ms are 80,000,000 bits over 5 s, which gives 16
  // Mbps.
  result.mbps = static_cast<double>(bytes) * 8.0 / result.seconds / 1'000'000.0;
  return result;
}

// Listed in the order they are tried. Only the first address takes the size from the preset; the
// other two name fixed files, so there the window decides how long is measured.
std::vector<std::string> NetworkTools::speedTestUrls(const SpeedTestPreset& preset) const {
  return {settings_.sizedDownloadOrigin + "/__down?bytes=" + std::to_string(preset.downloadBytes),
          settings_.fileDownloadOrigin + "/100mb.test", settings_.datDownloadOrigin + "/files/100Mb.dat"};
}

// Measures one address: waits a limited time for the headers, counts bytes for the window, then
// computes the speed. The caller keeps the client reachable for dispose().
QCoro::Task<SpeedTestResult> NetworkTools::downloadSample(std::shared_ptr<StreamingDownload> client, std::string url,
                                                          SpeedTestPreset preset) {
  std::vector<std::pair<std::string, std::string>> headers = {{"user-agent", "Mozilla/5.0 Tessoran/2.1"},
                                                              {"accept", "*/*"}};
  // Passes a copy of url, because the original is moved into the result at the end.
  const int status = co_await withTimeout(client->open(url, std::move(headers)),
                                          std::chrono::seconds(preset.headerTimeoutSeconds), clock_);
  if (status != 200 && status != 206) throw Exception(texts_.speedTestRequestFailed(std::to_string(status)));
  // The page's disposal closes the client, which ends the count with what it has.
  const StreamedCount counted = co_await client->count(std::chrono::milliseconds(preset.windowMs));
  // The caller's closeOnExit closes the same client again, so close() has to accept repeated
  // calls.
  client->close();
  co_return measuredSample(std::move(url), counted.bytes, counted.elapsedMs, texts_);
}

// Builds a new client for each address tried, so a closed or failed one is not reused. tlsRoots
// must not be null here.
std::shared_ptr<StreamingDownload> NetworkTools::speedTestClient() const {
  StreamingDownloadSetup setup;
  setup.clock = &clock_;
  setup.tls = platform_.tlsRoots->context();
  setup.resolve = platform_.resolve;
  // The proxy port is read for each client, so a port that changes between two attempts is picked
  // up.
  if (platform_.localProxyPort) setup.proxyPort = platform_.localProxyPort();
  return std::make_shared<StreamingDownload>(std::move(setup));
}

// Tries the addresses in turn and returns the text of the first that gives a sample. Only when all
// have failed does the user see the collected reasons, joined by " | ".
QCoro::Task<std::optional<std::string>> NetworkTools::runSpeedTest(SpeedTestMode mode) {
  RunGuard run(shared_, NetworkTool::speedTest);
  if (!run.started()) co_return std::nullopt;
  const SpeedTestPreset preset = speedTestPreset(mode);
  std::vector<std::string> failures;
  for (const std::string& url : speedTestUrls(preset)) {
    const std::shared_ptr<StreamingDownload> client = speedTestClient();
    // Registered before the first wait, so that dispose() can close a download from its very
    // beginning.
    shared_->download = client;
    // Closed in every case, also when the sample fails or the page goes.
    struct Close {
      std::shared_ptr<StreamingDownload> client;
      ~Close() { client->close(); }
    } closeOnExit{client};
    try {
      const SpeedTestResult result = co_await downloadSample(client, url, preset);
      // Disposal makes the count end early, possibly with a usable sample, so the result is
      // dropped here.
      if (run.gone()) co_return std::nullopt;
      co_return speedTestResultText(mode, result, texts_);
    } catch (...) {
      failures.push_back(url + ": " + failureText(std::current_exception()));
    }
    // Must come before the next round, which uses members of the page to build another client.
    if (run.gone()) co_return std::nullopt;
  }
  co_return texts_.speedTestFailed(Exception(joined(failures, " | ")).toString());
}

// Size and speed use different units: 8,000,000 bytes show as 7.63 MB, divided by 1024 twice,
// while the speed is in decimal megabits.
std::string NetworkTools::speedTestResultText(SpeedTestMode mode, const SpeedTestResult& result,
                                              const AppLocalizations& texts) {
  const std::vector<std::string> lines = {
      line(texts.mode(), std::string(speedTestModeLabel(mode, texts))),
      line(texts.downloadSpeed(), fixed(result.mbps, 2) + " Mbps"),
      line(texts.downloadedData(), fixed(static_cast<double>(result.bytes) / 1024.0 / 1024.0, 2) + " MB"),
      line(texts.elapsed(), fixed(result.seconds, 2) + " s"),
      line(texts.target(), result.url),
  };
  return joined(lines, "\n");
}

std::string_view NetworkTools::speedTestModeLabel(SpeedTestMode mode, const AppLocalizations& texts) {
  switch (mode) {
    case SpeedTestMode::quick: return texts.quick5s();
    case SpeedTestMode::standard: return texts.standard10s();
    case SpeedTestMode::accurate: return texts.accurate20s();
  }
  return {};
}

// Formats a moment in local time with milliseconds, and adds three more digits only when there are
// microseconds left: .123 for 123,000 µs, .123456 for 123,456 µs.
std::string NetworkTools::diagnosisTimeText(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // Integer division rounds toward zero, so moments before 1970 with a fraction need one second
  // less. For -1 µs this gives second -1 and a fraction of 999,999, which is never negative.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
  const auto fraction = micros - static_cast<std::int64_t>(seconds) * 1'000'000;
  std::tm local{};
  // The reentrant form writes into our own struct instead of a buffer shared by the process.
  localtime_r(&seconds, &local);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(fraction / 1000));
  std::string text = buffer;
  if (fraction % 1000 != 0) {
    std::snprintf(buffer, sizeof buffer, "%03d", static_cast<int>(fraction % 1000));
    text += buffer;
  }
  return text;
}

// Gives the machine's addresses without loopback, link-local and unparsable ones. IPv6 addresses
// are not filtered out.
std::vector<std::string> NetworkTools::listLocalAddresses() const {
  std::vector<std::string> out;
  for (const auto& text : platform_.interfaceAddresses()) {
    const QHostAddress address(QString::fromStdString(text));
    if (address.isNull() || address.isLoopback() || address.isLinkLocal()) continue;
    out.push_back(address.toString().toStdString());
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. It also gives a
  // stable order, by text and not by number.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- probes ---

QCoro::Task<TcpProbeResult> NetworkTools::tcpProbe(std::string host, int port, std::chrono::milliseconds timeout) {
  // Taken as a local reference because clock_ belongs to an object that may be destroyed during
  // the wait. The clock itself must live on.
  Clock& clock = clock_;
  const auto started = clock.monotonicNow();
  auto socket = std::make_unique<QTcpSocket>();
  auto settled = std::make_shared<Completer<std::string>>();
  // An empty text stands for a connection, any other text for the reason it failed. The first
  // signal settles the outcome and later ones are ignored.
  auto settle = [settled](std::string failure) {
    if (!settled->isCompleted()) settled->completeLater(std::move(failure));
  };
  QTcpSocket* raw = socket.get();
  QObject::connect(raw, &QAbstractSocket::connected, raw, [settle] { settle({}); });
  QObject::connect(raw, &QAbstractSocket::errorOccurred, raw,
                   [settle, raw](QAbstractSocket::SocketError) { settle(raw->errorString().toStdString()); });
  // Set before connecting: a connection that never comes is a time-out, never "ok".
  raw->setProxy(QNetworkProxy::NoProxy);
  raw->connectToHost(QString::fromStdString(host), static_cast<quint16>(port));
  std::string failure;
  try {
    failure = co_await withTimeout(settled->future(), timeout, clock);
  } catch (const AppException& e) {
    // When the wait gives up, its exception text becomes the failure, so it reaches the caller
    // like a socket error.
    failure = e.toString();
  }
  // Drops a connection still being attempted as well as one that succeeded; the probe sends no
  // data of its own.
  socket->abort();
  socket.reset();
  TcpProbeResult result;
  result.elapsedMs = elapsedMs(clock, started);
  result.ok = failure.empty();
  result.message = result.ok ? "ok" : failure;
  co_return result;
}

// Runs the flush program and puts what happened into the outcome. A program that cannot be started
// is reported as output text, so flushDnsCache can still show the command line and its hints.
QCoro::Task<DnsFlushOutcome> NetworkTools::runDnsFlushCommand() {
  DnsFlushOutcome outcome;
  outcome.commandLine = kFlushCommandLine;
  ChildProcessResult run;
  std::vector<std::string> arguments;
  arguments.emplace_back("flush-caches");
  try {
    run = co_await platform_.runProgram(kFlushProgram, std::move(arguments), settings_.flushLimit);
  } catch (const ProcessException& e) {
    outcome.output = e.toString();
    co_return outcome;
  }
  // Checked before the exit code, so a run stopped by the limit is never judged by that code.
  if (run.timedOut) {
    outcome.output = "timeout";
    co_return outcome;
  }
  outcome.success = run.exitCode == 0;
  outcome.output = joinedOutput(run);
  co_return outcome;
}

// --- tools ---

QCoro::Task<std::optional<std::string>> NetworkTools::runNetworkDiagnosis() {
  RunGuard run(shared_, NetworkTool::diagnosis);
  if (!run.started()) co_return std::nullopt;
  const auto types = platform_.connectionTypes();
  const auto local = listLocalAddresses();
  std::vector<std::string> resolved;
  std::string failure;
  const auto started = clock_.monotonicNow();
  try {
    resolved = co_await withTimeout(platform_.resolve(settings_.testDomain), std::chrono::seconds(4), clock_);
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  // Comes first after the wait because the next line reads clock_, a member of the page.
  if (run.gone()) co_return std::nullopt;
  // Taken before the public address is fetched, so the time shown covers the lookup alone.
  const auto resolveMs = elapsedMs(clock_, started);
  const auto publicIp = co_await platform_.fetchPublicIp();
  if (run.gone()) co_return std::nullopt;

  std::string dns;
  if (!resolved.empty()) {
    dns = joined(resolved, ", ") + " (" + std::to_string(resolveMs) + " ms)";
  } else {
    // A lookup can return no addresses without throwing; then failure is empty and the
    // unknown-error text is used.
    dns = texts_.failed(failure.empty() ? std::string(texts_.unknownError()) : failure);
  }
  const std::vector<std::string> lines = {
      line(texts_.networkType(), describeConnectionTypes(types, texts_)),
      line(texts_.localIpv4(), local.empty() ? std::string(texts_.notDetected()) : joined(local, ", ")),
      line(texts_.publicIp(), publicIp ? *publicIp : std::string(texts_.fetchFailed())),
      line(texts_.dnsTestOf(settings_.testDomain), dns),
      line(texts_.diagnosisTime(), diagnosisTimeText(clock_.now())),
  };
  co_return trimmed(joined(lines, "\n"));
}

// Rates the current Wi-Fi with wifiScore from three facts: public address, working DNS and local
// addresses. Without Wi-Fi among the connection types it says so and does no network work.
QCoro::Task<std::optional<std::string>> NetworkTools::runWifiSecurityCheck() {
  RunGuard run(shared_, NetworkTool::wifiCheck);
  if (!run.started()) co_return std::nullopt;
  const auto types = platform_.connectionTypes();
  if (std::find(types.begin(), types.end(), ConnectionType::wifi) == types.end()) {
    co_return std::string(texts_.currentConnectionIsNotWiFi());
  }
  const auto local = listLocalAddresses();
  std::optional<std::string> publicIp = co_await platform_.fetchPublicIp();
  if (run.gone()) co_return std::nullopt;
  bool dnsAvailable = false;
  try {
    std::vector<std::string> addresses = co_await platform_.resolve(settings_.testDomain);
    // A lookup that succeeds with an empty list counts as DNS not available, the same as one that
    // throws.
    dnsAvailable = !addresses.empty();
  } catch (...) {
    dnsAvailable = false;
  }
  if (run.gone()) co_return std::nullopt;

  const int score = wifiScore(publicIp.has_value(), dnsAvailable, local);
  // The empty entry becomes a blank line between the findings and the advice.
  const std::vector<std::string> lines = {
      line(texts_.riskRating(), std::string(wifiRiskLevel(score, texts_)) + " (" + std::to_string(score) + "/100)"),
      line(texts_.localAddress(), local.empty() ? std::string(texts_.notDetected()) : joined(local, ", ")),
      line(texts_.publicAddress(), publicIp ? *publicIp : std::string(texts_.fetchFailed())),
      line(texts_.dnsAvailable(), std::string(dnsAvailable ? texts_.yes() : texts_.no())),
      "",
      std::string(texts_.recommendations()) + ":",
      std::string(texts_.n1AvoidConnectingToOpenPublic()),
      std::string(texts_.n2EnableProxyBeforeVisitingSensitive()),
      std::string(texts_.n3DisableAutoJoinForUnknown()),
      std::string(texts_.n4KeepYourSystemAndApps()),
  };
  co_return trimmed(joined(lines, "\n"));
}

// An empty domain is answered before the guard is taken, so that hint appears even while another
// lookup runs.
QCoro::Task<std::optional<std::string>> NetworkTools::lookupDomain(std::string domainText) {
  const auto domain = trimmed(domainText);
  if (domain.empty()) co_return std::string(texts_.pleaseEnterADomain());
  RunGuard run(shared_, NetworkTool::dnsLookup);
  if (!run.started()) co_return std::nullopt;
  const auto started = clock_.monotonicNow();
  std::vector<std::string> addresses;
  try {
    addresses = co_await withTimeout(platform_.resolve(domain), std::chrono::seconds(5), clock_);
  } catch (...) {
    // The text is taken while the exception is current; the gone() check then precedes the use of
    // texts_.
    const auto failure = failureText(std::current_exception());
    if (run.gone()) co_return std::nullopt;
    co_return texts_.dnsLookupFailed(failure);
  }
  if (run.gone()) co_return std::nullopt;
  const std::vector<std::string> lines = {
      line(texts_.domain(), domain),
      line(texts_.result(), joined(distinct(addresses), ", ")),
      line(texts_.elapsed(), std::to_string(elapsedMs(clock_, started)) + " ms"),
  };
  co_return joined(lines, "\n");
}

// Flushes the cache, then looks up a domain to show that names still resolve. The lines are built
// step by step, because hints and verification appear only in some cases.
QCoro::Task<std::optional<std::string>> NetworkTools::flushDnsCache(std::string verifyDomainText) {
  RunGuard run(shared_, NetworkTool::dnsFlush);
  if (!run.started()) co_return std::nullopt;
  try {
    DnsFlushReport report;
    report.outcome = co_await runDnsFlushCommand();
    if (run.gone()) co_return std::nullopt;
    // Without systemd-resolved there is nothing to flush; the start failure still says why.
    report.supported = !QStandardPaths::findExecutable(QLatin1String(kFlushProgram)).isEmpty();
    // Looks at the output in every case, so a failure to start the program can bring up the hint
    // as well.
    report.permissionHint = looksLikePermissionError(report.outcome.output);

    std::vector<std::string> lines = {line(texts_.command(), report.outcome.commandLine)};
    if (report.outcome.success) {
      lines.push_back(line(texts_.result(), std::string(texts_.dnsCacheFlushed())));
    } else {
      const auto output = trimmed(report.outcome.output);
      lines.push_back(
          line(texts_.result(), texts_.dnsCacheFlushFailed(output.empty() ? std::string(texts_.unknownError()) : output)));
    }
    if (!report.supported) lines.emplace_back(texts_.dnsCacheFlushIsNotSupported());
    if (report.permissionHint) lines.emplace_back(texts_.tipIfThisFailsDueTo());
    // Verification runs only after a successful flush, with the test domain when the user gave
    // none.
    if (report.outcome.success) {
      auto domain = trimmed(verifyDomainText);
      if (domain.empty()) domain = settings_.testDomain;
      // An inner handler of its own: a failed lookup adds one line and leaves the report of the
      // successful flush standing.
      try {
        const auto addresses = co_await withTimeout(platform_.resolve(domain), std::chrono::seconds(5), clock_);
        if (run.gone()) co_return std::nullopt;
        lines.push_back(addresses.empty() ? texts_.verificationFailed(domain, texts_.notDetected())
                                          : texts_.verification(domain, joined(distinct(addresses), ", ")));
      } catch (...) {
        const auto failure = failureText(std::current_exception());
        if (run.gone()) co_return std::nullopt;
        lines.push_back(texts_.verificationFailed(domain, failure));
      }
    }
    co_return trimmed(joined(lines, "\n"));
  } catch (...) {
    const auto failure = failureText(std::current_exception());
    if (run.gone()) co_return std::nullopt;
    co_return texts_.dnsCacheFlushFailed(failure);
  }
}

// Runs the system's ping and, when no latency can be read from it, falls back to TCP probes. Input
// is checked before the guard, so a bad host gets its hint at once.
QCoro::Task<std::optional<std::string>> NetworkTools::ping(std::string hostText, Publish progress) {
  const auto host = trimmed(hostText);
  const auto arguments = pingArguments(host);
  // A host that begins with "-" would reach ping as an option: it is refused like an empty one.
  if (!arguments) co_return std::string(texts_.pleaseEnterHostnameOrIp());
  RunGuard run(shared_, NetworkTool::ping);
  if (!run.started()) co_return std::nullopt;
  try {
    progress("Ping " + host + " ...");
    std::optional<std::string> latency;
    try {
      const auto result = co_await platform_.runProgram("ping", *arguments, settings_.pingLimit);
      if (run.gone()) co_return std::nullopt;
      if (!result.timedOut) {
        // Both streams are searched, joined by a line break so the end of one cannot run into the
        // start of the other.
        latency = parsePingLatency(trimmed(decoded(result.standardOutput) + "\n" + decoded(result.standardError)));
      }
    } catch (const ProcessException&) {
      if (run.gone()) co_return std::nullopt;
    }
    if (latency) co_return texts_.pingSucceededLatency(host, *latency);
    auto text = co_await pingFallback(host, progress);
    // The fallback returns an empty text when the page is disposed, and this check keeps that text
    // from being shown.
    if (run.gone()) co_return std::nullopt;
    co_return text;
  } catch (...) {
    const auto failure = failureText(std::current_exception());
    if (run.gone()) co_return std::nullopt;
    co_return texts_.pingFailed(failure);
  }
}

// Imitates ping with four TCP connections to the fallback port, publishing the text so far after
// each one.
QCoro::Task<std::string> NetworkTools::pingFallback(std::string host, Publish progress) {
  // This coroutine has no RunGuard of its own, so it copies the pointer to be able to read
  // disposed after the page is destroyed.
  auto shared = shared_;
  std::string shown = host;
  try {
    const auto addresses = co_await withTimeout(platform_.resolve(host), std::chrono::seconds(3), clock_);
    // The address is only shown in the heading; the probes connect to the host name. If the lookup
    // fails, the heading repeats the host.
    if (!addresses.empty()) shown = addresses.front();
  } catch (...) {
  }
  if (shared->disposed) co_return {};
  const int port = settings_.fallbackPort;
  std::string text = "PING " + host + " (" + shown + "): TCP/" + std::to_string(port) + "\n";
  std::vector<std::int64_t> times;
  int losses = 0;
  for (int n = 0; n < 4; ++n) {
    const auto probe = co_await tcpProbe(host, port, settings_.probeTimeout);
    if (shared->disposed) co_return {};
    if (probe.ok) {
      text += "tcp_seq=" + std::to_string(n) + ": time=" + std::to_string(probe.elapsedMs) + " ms\n";
      times.push_back(probe.elapsedMs);
    } else {
      text += "tcp_seq=" + std::to_string(n) + ": timeout\n";
      ++losses;
    }
    progress(trimmed(text));
    // Pauses between probes but not after the fourth, so the statistics follow without delay.
    if (n < 3) {
      co_await clock_.sleep(settings_.fallbackPause);
      if (shared->disposed) co_return {};
    }
  }
  text += "--- " + host + " ping statistics ---\n";
  // Received and lost always add up to four here, so the percentage is exact: one loss gives 1 *
  // 100 / 4 = 25.
  text += "4 packets transmitted, " + std::to_string(times.size()) + " received, " +
          std::to_string(losses * 100 / 4) + "% packet loss\n";
  // With no answer there is no minimum or maximum to dereference, and the average would divide by
  // zero.
  if (!times.empty()) {
    const auto [minIt, maxIt] = std::minmax_element(times.begin(), times.end());
    // Summed as 64-bit integers and divided as doubles, so times of 10, 11 and 13 ms average to
    // 11.3 and not 11.
    const double average = static_cast<double>(std::accumulate(times.begin(), times.end(), std::int64_t{0})) /
                           static_cast<double>(times.size());
    text += "rtt min/avg/max = " + std::to_string(*minIt) + "/" + fixed(average, 1) + "/" + std::to_string(*maxIt) +
            " ms\n";
  }
  co_return trimmed(text);
}

// Makes three connections in a row without pauses and reports their minimum, average and maximum.
// One success is enough for the report; the failure reasons are shown only when all three failed.
QCoro::Task<std::optional<std::string>> NetworkTools::tcpPing(std::string hostText, std::string portText) {
  const auto target = tcpPingTarget(hostText, portText);
  if (!target) co_return std::string(texts_.pleaseEnterAValidHostAnd());
  RunGuard run(shared_, NetworkTool::tcpPing);
  if (!run.started()) co_return std::nullopt;
  // These names refer into target, which stays in the coroutine frame across the waits below.
  const auto& [host, port] = *target;
  std::vector<std::int64_t> times;
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto probe = co_await tcpProbe(host, port, settings_.probeTimeout);
    if (run.gone()) co_return std::nullopt;
    if (probe.ok) {
      times.push_back(probe.elapsedMs);
    } else {
      failures.push_back(probe.message);
    }
  }
  if (times.empty()) co_return texts_.tcpingFailed(joined(failures, " | "));
  // After sorting, the first and last entries are the minimum and maximum. The list cannot be
  // empty at this point.
  std::sort(times.begin(), times.end());
  const double average = static_cast<double>(std::accumulate(times.begin(), times.end(), std::int64_t{0})) /
                         static_cast<double>(times.size());
  const std::vector<std::string> lines = {
      line(texts_.target(), host + ":" + std::to_string(port)),
      texts_.success2(static_cast<int>(times.size()), 3),
      line(texts_.min(), std::to_string(times.front()) + " ms"),
      line(texts_.avg(), fixed(average, 1) + " ms"),
      line(texts_.max(), std::to_string(times.back()) + " ms"),
  };
  co_return joined(lines, "\n");
}

}  // namespace kq
