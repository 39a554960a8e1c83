// The desktop TUN end to end, in network namespaces the test makes: the core runs in a "client"
// whose only way out is a veth to a "gateway" with a real engine server (vmess), an HTTP server
// and dnsmasq. Programs with no proxy settings reach the gateway's services through the device;
// the node goes direct; IPv6 goes through the node when it carries IPv6, and with the guard on
// leaks nothing when it does not; the routing table is as before once the TUN stops, and after a
// crash once the orphans are recovered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "native/zuvavoroz/child_process.h"
#include "native/zuvavoroz/ip_command.h"
#include "native/zuvavoroz/launcher_thread.h"
#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_namespaces.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNodePort = 10443;
constexpr int kHttpPort = 8080;
constexpr int kHttp6Port = 8086;  // on the gateway's IPv6 address
constexpr int kIpv6Port = 9099;
constexpr int kSocksPort = 31080;
constexpr int kHttpProxyPort = 31081;
constexpr const char* kDevice = "zuvtun0";
constexpr const char* kTable = "7397";

struct TunCalls {
  int32_t (*start)(const char*) = core().sym<int32_t (*)(const char*)>("dravi_tun_native_start");
  void (*stop)() = core().sym<void (*)()>("dravi_tun_native_stop");
  int32_t (*update)(const char*) = core().sym<int32_t (*)(const char*)>("dravi_update_bypass_ips");
  int32_t (*recover)() = core().sym<int32_t (*)()>("dravi_tun_native_recover_orphans");
  int32_t (*setGuard)(int32_t) = core().sym<int32_t (*)(int32_t)>("dravi_set_tun_ipv6_leak_guard");
  uint64_t (*healthWait)(uint64_t, uint32_t) = core().sym<uint64_t (*)(uint64_t, uint32_t)>("dravi_tun_health_wait");
  int64_t (*startAsync)(const char*) = core().sym<int64_t (*)(const char*)>("dravi_tun_native_start_async");
  int32_t (*startStatus)(int64_t) = core().sym<int32_t (*)(int64_t)>("dravi_tun_native_start_status");
  void (*forget)(int64_t) = core().sym<void (*)(int64_t)>("dravi_tun_native_start_forget");
};

std::string readFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

bool deviceExists() { return ::if_nametoindex(kDevice) != 0; }

// One A query for `name` to server:53 over UDP from the client; the first answer's address.
std::optional<std::string> resolveA(const std::string& server, const std::string& name) {
  std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (size_t at = 0; at <= name.size();) {
    size_t dot = std::min(name.find('.', at), name.size());
    query.push_back(static_cast<char>(dot - at));
    query.append(name, at, dot - at);
    at = dot + 1;
  }
  query.append("\x00\x00\x01\x00\x01", 5);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  unsigned char answer[512];
  ssize_t n = ::poll(&p, 1, 4000) == 1 ? ::recv(fd, answer, sizeof answer, 0) : -1;
  ::close(fd);
  // The answer's last four bytes are the address of its one A record.
  if (n < static_cast<ssize_t>(query.size()) + 16 || answer[7] == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, answer + n - 4, text, sizeof text);
  return std::string(text);
}

// The client's routing, with what the kernel adds and drops by itself for a live device left out.
std::string routingOf(const TestNamespaces& ns) { return ns.clientRouting(); }

class TunE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespaces_ = new TestNamespaces();
    if (!namespaces_->skipReason().empty()) return;
    // This thread and the core's launcher thread, before the core starts anything else.
    runOnLauncherThread([] { namespaces_->enterClient(); });
    namespaces_->enterClient();
    folder_ = new fs::path(fs::temp_directory_path() / ("kq-tun-" + std::to_string(::getpid())));
    fs::create_directories(*folder_ / "www");
    fs::create_directories(*folder_ / "data");
    std::ofstream(*folder_ / "www" / "hello.txt") << "hello through the node\n";
    const std::string& gw = namespaces_->gateway();
    peers_ = new std::vector<std::unique_ptr<PeerProcess>>();
    peers_->push_back(namespaces_->startNode(kNodePort, (*folder_ / "access.log").string()));
    peers_->push_back(std::make_unique<PeerProcess>(
        IpCommand::program(),
        TestNamespaces::execIn(gw, {"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(kHttpPort), "--bind",
                                    TestNamespaces::kService, "--directory", (*folder_ / "www").string()}),
        0, "", "Serving HTTP"));
    peers_->push_back(std::make_unique<PeerProcess>(
        IpCommand::program(),
        TestNamespaces::execIn(gw, {"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(kHttp6Port), "--bind",
                                    TestNamespaces::kGateway6, "--directory", (*folder_ / "www").string()}),
        0, "", "Serving HTTP"));
    peers_->push_back(std::make_unique<PeerProcess>(
        IpCommand::program(),
        TestNamespaces::execIn(gw, {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", std::string("--listen-address=") + TestNamespaces::kService,
                                    std::string("--address=/kq.test/") + TestNamespaces::kService, "--log-queries",
                                    "--log-facility=-", "--pid-file=", "--user=root"}),
        0, "", "started"));
    for (const auto& peer : *peers_) {
      if (!peer->ready()) setupFailure_ = new std::string("a gateway server did not start: " + peer->output());
    }
    if (!setupFailure_ && core().setup((*folder_ / "data").c_str()) != 0) {
      setupFailure_ = new std::string("setup: " + core().lastError());
    }
  }

  static void TearDownTestSuite() {
    delete peers_;
    delete namespaces_;
    if (folder_) fs::remove_all(*folder_);
  }

  void SetUp() override {
    if (!namespaces_->skipReason().empty()) GTEST_SKIP() << "desktop TUN end to end: " << namespaces_->skipReason();
    ASSERT_FALSE(setupFailure_) << *setupFailure_;
    tun_.setGuard(1);
    before_ = routingOf(*namespaces_);
  }

  void TearDown() override {
    if (!namespaces_->skipReason().empty()) return;
    tun_.stop();
    core().end();
  }

  // With `ipv4OnlyNode` the node is kept to IPv4, so IPv6 has no path through it.
  static json document(bool ipv4OnlyNode = false) {
    json node = TestNamespaces::nodeOutbound(kNodePort);
    if (ipv4OnlyNode) node["s"]["ds"] = "UseIPv4";
    json compact = compactDocument(node, kSocksPort, kHttpProxyPort);
    compact["D"] = {{"sv", {TestNamespaces::kService}}};
    return compact;
  }

  static std::string curl(const std::string& url, int* status = nullptr) {
    return TestNamespaces::run(namespaces_->client(),
                               {"/usr/bin/curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "4", url}, status);
  }

  static std::string accessLog() { return readFile(*folder_ / "access.log"); }
  static std::string dnsmasq() { return peers_->back()->output(); }

  static std::string table() {
    return IpCommand::run({"-4", "route", "show", "table", kTable}).output + "\n" +
           IpCommand::run({"-6", "route", "show", "table", kTable}).output;
  }

  void startTun(const json& bypass, const json& config = document()) {
    ASSERT_EQ(core().begin(config.dump().c_str()), 0) << core().lastError();
    ASSERT_EQ(tun_.start(bypass.dump().c_str()), 0) << core().lastError();
  }

  static inline TestNamespaces* namespaces_ = nullptr;
  static inline fs::path* folder_ = nullptr;
  static inline std::vector<std::unique_ptr<PeerProcess>>* peers_ = nullptr;
  static inline std::string* setupFailure_ = nullptr;
  TunCalls tun_;
  std::string before_;
};

TEST_F(TunE2e, ProgramsWithoutProxySettingsGoThroughTheNodeAndTheRoutingTableIsAsBeforeAfterTheStop) {
  startTun(json::array({TestNamespaces::kGateway}));
  EXPECT_TRUE(deviceExists());

  // By address and by name (the system resolver's query goes through the device as well).
  int status = -1;
  EXPECT_EQ(curl(std::string("http://") + TestNamespaces::kService + ":" + std::to_string(kHttpPort) + "/hello.txt", &status),
            "hello through the node");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(curl("http://kq.test:" + std::to_string(kHttpPort) + "/hello.txt", &status), "hello through the node");
  EXPECT_EQ(status, 0);
  auto fetches = [] {
    std::string log = accessLog();
    int count = 0;
    for (size_t at = 0; (at = log.find("accepted tcp:10.78.0.1:8080", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  EXPECT_TRUE(waitUntil([&] { return fetches() == 2; }, 3s)) << accessLog();
  // The name was asked of dnsmasq by the node, not by the client.
  EXPECT_NE(dnsmasq().find("query[A] kq.test from 10.78.0.1"), std::string::npos) << dnsmasq();

  // The node's own address goes direct, over the route it had before.
  EXPECT_NE(table().find("10.77.0.1 dev"), std::string::npos) << table();
  EXPECT_EQ(accessLog().find("10.77.0.1:" + std::to_string(kNodePort)), std::string::npos) << "the uplink looped into the device";

  tun_.stop();
  core().end();
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(routingOf(*namespaces_), before_);
}

// The application ends the session without a TUN stop of its own: the end takes the TUN with it,
// the IPv6 guard's route and the rules too.
TEST_F(TunE2e, EndingTheSessionRemovesTheTunAndLeavesTheRoutingAsBefore) {
  startTun(json::array({TestNamespaces::kGateway}));
  ASSERT_TRUE(deviceExists());
  ASSERT_NE(routingOf(*namespaces_), before_);
  EXPECT_EQ(core().end(), 0) << core().lastError();
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(routingOf(*namespaces_), before_);
}

// A desktop user without any privilege: the engine and the route helper carry CAP_NET_ADMIN as
// file capabilities (the grant the application asks polkit for), and nothing else does.
TEST_F(TunE2e, AUserWithoutPrivilegesRunsItThroughTheGrantedEngineAndRouteHelper) {
  const fs::path shipped = *folder_ / "shipped";
  fs::create_directories(shipped);
  for (const fs::directory_entry& entry : fs::directory_iterator(KQ_CORE_DATA_DIR)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), shipped / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  for (const char* program : {"xray", "zuvroute"}) {
    int status = -1;
    std::string said = TestNamespaces::run(namespaces_->client(), {"/usr/sbin/setcap", "cap_net_admin+ep", (shipped / program).string()}, &status);
    if (status != 0) GTEST_SKIP() << "no file capability on this file system (or no setcap): " << said;
  }
  const fs::path userData = *folder_ / "user-data";
  fs::create_directories(userData);
  ASSERT_EQ(::chown(userData.c_str(), 65534, 65534), 0);
  const fs::path config = *folder_ / "user.json";
  std::ofstream(config) << document().dump();

  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto said = [lines, mutex](const std::string& text) {
    std::lock_guard lock(*mutex);
    return std::find(lines->begin(), lines->end(), text) != lines->end();
  };
  auto output = [lines, mutex] {
    std::lock_guard lock(*mutex);
    std::string all;
    for (const std::string& line : *lines) all += line + "\n";
    return all;
  };
  ChildLaunch launch;
  launch.program = KQ_TUN_HOST_CHILD;
  launch.args = {userData.string(), config.string(), json::array({TestNamespaces::kGateway}).dump(), "desktop-user"};
  launch.environment = environmentWithout({});
  launch.environment.emplace_back("KQ_CORE_LIBRARY_DIR", shipped.string());
  launch.onOutput = [lines, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line.starts_with("tun up ") ? std::string("tun up") : std::string(line));
  };
  auto host = ChildProcess::start(std::move(launch));
  ASSERT_TRUE(waitUntil([&] { return said("tun up") || host->exitStatus(); }, 20s)) << output();
  ASSERT_TRUE(said("tun up")) << output();
  // The core's own probe sees the grant, as the application's connect asks it.
  EXPECT_TRUE(said(R"(probe {"can_start":true,"errors":[]})")) << output();
  // The host holds no capability of its own.
  EXPECT_NE(readFile("/proc/" + std::to_string(host->pid()) + "/status").find("CapEff:\t0000000000000000"), std::string::npos);

  int status = -1;
  EXPECT_EQ(curl(std::string("http://") + TestNamespaces::kService + ":" + std::to_string(kHttpPort) + "/hello.txt", &status),
            "hello through the node");
  EXPECT_EQ(status, 0);
  EXPECT_NE(IpCommand::run({"-4", "rule", "show"}).output.find("lookup 7397"), std::string::npos);

  host->writeInputAndClose({});
  EXPECT_TRUE(host->waitForExit(15s));
  EXPECT_TRUE(said("tun down")) << output();
  host.reset();
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(routingOf(*namespaces_), before_);
}

// The session's own listeners keep carrying traffic while the device does.
TEST_F(TunE2e, TheListenersKeepWorkingWhileTheDeviceCarriesTraffic) {
  startTun(json::array({TestNamespaces::kGateway}));
  const std::string url = std::string("http://") + TestNamespaces::kService + ":" + std::to_string(kHttpPort) + "/hello.txt";
  for (const std::string& proxy : {"socks5://127.0.0.1:" + std::to_string(kSocksPort), "http://127.0.0.1:" + std::to_string(kHttpProxyPort)}) {
    SCOPED_TRACE(proxy);
    int status = -1;
    EXPECT_EQ(TestNamespaces::run(namespaces_->client(), {"/usr/bin/curl", "--silent", "--show-error", "--proxy", proxy,
                                                          "--max-time", "4", url}, &status),
              "hello through the node");
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(curl(url), "hello through the node");
}

TEST_F(TunE2e, UdpQueriesOnTheDeviceAreAnsweredByTheEnginesDnsThroughTheNode) {
  startTun(json::array({TestNamespaces::kGateway}));
  // No server listens on 10.78.0.99: the engine's DNS answers every query that enters the device,
  // asking the configured server (dnsmasq) through the node.
  EXPECT_EQ(resolveA("10.78.0.99", "kq.test"), std::optional<std::string>(TestNamespaces::kService));
  EXPECT_TRUE(waitUntil([] { return accessLog().find("accepted udp:10.78.0.1:53") != std::string::npos; }, 3s)) << accessLog();
}

TEST_F(TunE2e, Ipv6GoesThroughTheNodeThatCarriesItAndTheRoutingIsAsBeforeAfterTheStop) {
  startTun(json::array({TestNamespaces::kGateway, "2001:db8::5"}));
  const std::string routes = table();
  EXPECT_NE(routes.find("default dev zuvtun0"), routes.rfind("default dev zuvtun0")) << "one per family: " << routes;
  EXPECT_NE(table().find("2001:db8::5 via fd77::1"), std::string::npos) << table();
  EXPECT_NE(IpCommand::run({"-6", "address", "show", "dev", kDevice}).output.find("fdd7:3970:7397::1/126"), std::string::npos);

  // The client reaches the gateway's IPv6 address directly too: only the node's log tells the
  // tunnel's way from the direct one.
  int status = -1;
  const std::string url = std::string("http://[") + TestNamespaces::kGateway6 + "]:" + std::to_string(kHttp6Port) + "/hello.txt";
  EXPECT_EQ(curl(url, &status), "hello through the node");
  EXPECT_EQ(status, 0);
  const std::string flow = std::string("accepted tcp:[") + TestNamespaces::kGateway6 + "]:" + std::to_string(kHttp6Port);
  EXPECT_TRUE(waitUntil([&] { return accessLog().find(flow) != std::string::npos; }, 3s)) << accessLog();

  tun_.stop();
  core().end();
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(routingOf(*namespaces_), before_);
}

// A system that keeps IPv6 off on new devices gives the device no IPv6 address: the start still
// succeeds, with the guard's form instead of the node's.
TEST_F(TunE2e, ADeviceWithoutIpv6GetsTheGuardInsteadOfAnIpv6PathThroughTheNode) {
  // This thread is in the client namespace, whose settings the file shows.
  const std::string flag = "/proc/sys/net/ipv6/conf/default/disable_ipv6";
  ASSERT_EQ(readFile(flag), "0\n");
  std::ofstream(flag) << "1";
  struct Restore {
    std::string flag;
    ~Restore() { std::ofstream(flag) << "0"; }
  } restore{flag};
  startTun(json::array({TestNamespaces::kGateway, "2001:db8::5"}));
  EXPECT_NE(table().find("unreachable default"), std::string::npos) << table();
  EXPECT_NE(table().find("2001:db8::5 via fd77::1"), std::string::npos) << table();
  EXPECT_EQ(IpCommand::run({"-6", "address", "show", "dev", kDevice}).output, "");
  int status = 0;
  curl(std::string("http://[") + TestNamespaces::kGateway6 + "]:" + std::to_string(kHttp6Port) + "/hello.txt", &status);
  EXPECT_NE(status, 0);
  tun_.stop();
  core().end();
  EXPECT_EQ(routingOf(*namespaces_), before_);
}

// A node kept to IPv4 has no IPv6 path: the guard keeps IPv6 from going around the tunnel.
TEST_F(TunE2e, WithTheIpv6GuardOnNoIpv6PacketLeavesAroundTheTunnel) {
  int tcp = TestNamespaces::socketIn(namespaces_->gateway(), AF_INET6, SOCK_STREAM);
  int udp = TestNamespaces::socketIn(namespaces_->gateway(), AF_INET6, SOCK_DGRAM);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(kIpv6Port);
  ::inet_pton(AF_INET6, TestNamespaces::kGateway6, &at.sin6_addr);
  int one = 1;
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(tcp, 4), 0);
  auto sawPacket = [&] {
    pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    return ::poll(p, 2, 500) > 0;
  };
  std::string url = std::string("http://[") + TestNamespaces::kGateway6 + "]:" + std::to_string(kIpv6Port) + "/";

  // Without the TUN the listener is reachable: the check would see a leak.
  curl(url);
  ASSERT_TRUE(sawPacket());
  ::close(::accept(tcp, nullptr, nullptr));

  startTun(json::array({TestNamespaces::kGateway}), document(true));
  EXPECT_NE(table().find("unreachable default"), std::string::npos) << table();
  int status = 0;
  curl(url, &status);
  EXPECT_NE(status, 0);
  int client = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(client, "x", 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::close(client);
  EXPECT_FALSE(sawPacket());
  ::close(tcp);
  ::close(udp);
}

TEST_F(TunE2e, BypassUpdatesApplyTheDifferenceInPlaceAllOrNothing) {
  startTun(json::array({TestNamespaces::kGateway, "192.0.2.5"}));
  EXPECT_NE(table().find("192.0.2.5 via 10.77.0.1"), std::string::npos) << table();

  ASSERT_EQ(tun_.update(R"(["10.77.0.1","198.51.100.0/24"])"), 0) << core().lastError();
  EXPECT_EQ(table().find("192.0.2.5"), std::string::npos) << table();
  EXPECT_NE(table().find("198.51.100.0/24 via 10.77.0.1"), std::string::npos) << table();

  // A target with no way out of the tunnel fails the update after the first additions.
  ASSERT_TRUE(IpCommand::run({"route", "add", "prohibit", "203.0.113.0/24"}).ok());
  std::string previous = table();
  EXPECT_EQ(tun_.update(R"(["10.77.0.1","192.0.2.77","203.0.113.9","198.51.100.0/24"])"), -3);
  EXPECT_FALSE(core().lastError().empty());
  EXPECT_EQ(table(), previous);
  IpCommand::run({"route", "del", "prohibit", "203.0.113.0/24"});

  struct Refused {
    const char* list;
  };
  for (const Refused& c : {Refused{R"({"a":1})"}, Refused{R"(["10.0.0.1",7])"}, Refused{R"(["not an address"])"},
                           Refused{R"(["10.0.0.0/33"])"}, Refused{"not json"}}) {
    EXPECT_EQ(tun_.update(c.list), -1) << c.list;
    EXPECT_NE(core().lastError().find("bypass"), std::string::npos) << c.list;
    EXPECT_EQ(table(), previous) << c.list;
  }

  // Loopback, link-local and the device's own network are dropped, not routed.
  ASSERT_EQ(tun_.update(R"(["10.77.0.1","198.51.100.0/24","127.0.0.1","169.254.1.1","198.18.0.1","::1","fe80::1",)"
                        R"("fdd7:3970:7397::2"])"), 0);
  EXPECT_EQ(table(), previous);
}

TEST_F(TunE2e, HealthGenerationMovesWhenTheDeviceGoesDownOrARouteOfOursIsRemoved) {
  startTun(json::array({TestNamespaces::kGateway}));
  uint64_t first = tun_.healthWait(0, 0);
  EXPECT_EQ(tun_.healthWait(first, 700), first);

  ASSERT_TRUE(IpCommand::run({"route", "del", "10.77.0.1", "table", kTable}).ok());
  uint64_t second = tun_.healthWait(first, 5000);
  EXPECT_NE(second, first);

  tun_.stop();
  core().end();
  startTun(json::array({TestNamespaces::kGateway}));
  uint64_t third = tun_.healthWait(0, 0);
  ASSERT_TRUE(IpCommand::run({"link", "set", kDevice, "down"}).ok());
  EXPECT_NE(tun_.healthWait(third, 5000), third);

  // The engine's death takes the device with it.
  tun_.stop();
  core().end();
  startTun(json::array({TestNamespaces::kGateway}));
  uint64_t fourth = tun_.healthWait(0, 0);
  ::kill(core().runtimeStatus().value("engine_pid", 0), SIGKILL);
  EXPECT_NE(tun_.healthWait(fourth, 5000), fourth);
}

TEST_F(TunE2e, CapabilitiesNameTheTunGroups) {
  json capabilities = core().capabilities();
  EXPECT_EQ(capabilities["features"]["tun"], true);
  for (const char* group : {"desktop", "orphan_recovery", "async_start", "live_bypass_update", "ipv6_leak_guard", "health_wait",
                            "ipv6_through_node"}) {
    EXPECT_EQ(capabilities["tun"][group], true) << group;
  }
}

TEST_F(TunE2e, AsynchronousStartReportsItsOutcomeUntilForgotten) {
  ASSERT_EQ(core().begin(document().dump().c_str()), 0) << core().lastError();
  int64_t task = tun_.startAsync(R"(["10.77.0.1"])");
  ASSERT_GT(task, 0);
  EXPECT_TRUE(waitUntil([&] { return tun_.startStatus(task) != 0; }, 20s));
  EXPECT_EQ(tun_.startStatus(task), 1);
  EXPECT_TRUE(deviceExists());
  tun_.forget(task);
  EXPECT_EQ(tun_.startStatus(task), -2);
  int64_t again = tun_.startAsync(R"(["10.77.0.1"])");
  EXPECT_TRUE(waitUntil([&] { return tun_.startStatus(again) != 0; }, 5s));
  EXPECT_EQ(tun_.startStatus(again), -1);
  EXPECT_NE(core().lastError().find("already running"), std::string::npos);
  tun_.forget(again);
  tun_.stop();

  int64_t refused = tun_.startAsync("[1]");
  EXPECT_TRUE(waitUntil([&] { return tun_.startStatus(refused) != 0; }, 5s));
  EXPECT_EQ(tun_.startStatus(refused), -1);
  EXPECT_NE(core().lastError().find("bypass"), std::string::npos);
  tun_.forget(refused);
}

// --- crash table ---
// The host of the core is killed (SIGKILL) once the state file records `objects` of its objects
// (the last of them may or may not be made yet; all of them is a completed start), or after its
// engine was killed; the next process's recovery removes what is left, says how many, and leaves
// the routing as before; a second recovery finds nothing. Both IPv6 forms: through the node, and
// the guard's unreachable route for a node kept to IPv4 (which outlives the device).
TEST_F(TunE2e, RecoveryAfterTheHostIsKilledAtEachStepLeavesTheRoutingAsBefore) {
  const fs::path data = *folder_ / "data";
  const fs::path state = data / "tun_routes.json";
  const std::string bypass = R"(["10.77.0.1","192.0.2.5","2001:db8::5"])";
  struct Node {
    const char* name;
    bool ipv4Only;
    int objects;     // of a completed start
    int afterStart;  // of those, what outlives the device
  };
  const Node nodes[] = {
      // The device, its two addresses, three bypass routes, a default route per family and the
      // two rules; the rules and the bypass routes outlive the device.
      {"IPv6 through the node", false, 10, 5},
      // The device, its address, three bypass routes, the IPv4 default, the IPv6 unreachable
      // default and the two rules; the unreachable route outlives the device as well.
      {"node kept to IPv4", true, 9, 6},
  };
  auto recorded = [&] {
    std::string text = readFile(state);
    int count = 0;
    for (size_t at = 0; (at = text.find("\"object\"", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  auto leftOfOurs = [&] {
    int count = 0;
    for (const char* family : {"-4", "-6"}) {
      std::stringstream rules(IpCommand::run({family, "rule", "show"}).output);
      for (std::string line; std::getline(rules, line);) count += line.starts_with(std::string(kTable) + ":") ? 1 : 0;
      // Without a route of ours the table does not exist, and the command fails.
      IpResult table = IpCommand::run({family, "route", "show", "table", kTable});
      std::stringstream routes(table.ok() ? table.output : std::string());
      for (std::string line; std::getline(routes, line);) count += line.empty() ? 0 : 1;
    }
    return count;
  };
  for (const Node& node : nodes) {
    const fs::path config = *folder_ / "host.json";
    std::ofstream(config) << document(node.ipv4Only).dump();
    const int all = node.objects;
    // Rows 1 to all kill the host; the last row kills the engine of a completed start first.
    for (int objects = 1; objects <= all + 1; ++objects) {
      SCOPED_TRACE(std::string(node.name) + ": " +
                   (objects > all ? std::string("engine killed, then its host")
                                  : "killed once the record holds " + std::to_string(objects) + " objects"));
      std::atomic<int> enginePid{0};
      ChildLaunch launch;
      launch.program = KQ_TUN_HOST_CHILD;
      launch.args = {data.string(), config.string(), bypass};
      launch.environment = environmentWithout({});
      launch.onOutput = [&](std::string_view line) {
        if (line.starts_with("tun up ")) enginePid = std::stoi(std::string(line.substr(7)));
      };
      auto host = ChildProcess::start(std::move(launch));
      host->writeInputAndClose({});
      ASSERT_TRUE(waitUntil([&] { return objects >= all ? enginePid > 0 : recorded() >= objects; }, 20s));
      if (objects >= all) {
        EXPECT_EQ(recorded(), all);
      }
      if (objects > all) {
        ::kill(enginePid, SIGKILL);
        ASSERT_TRUE(waitUntil([] { return !deviceExists(); }, 5s));
      }
      host->kill();
      host->waitForExit(5s);
      host.reset();
      // The engine follows its host; its device and the routes over it go with it.
      ASSERT_TRUE(waitUntil([] { return !deviceExists(); }, 5s));
      int left = leftOfOurs();
      if (objects >= all) {
        EXPECT_EQ(left, node.afterStart);
      }
      EXPECT_EQ(tun_.recover(), left);
      EXPECT_EQ(tun_.recover(), 0);
      EXPECT_FALSE(fs::exists(state));
      EXPECT_EQ(routingOf(*namespaces_), before_);
    }
  }
}

}  // namespace
}  // namespace zuv::testing
