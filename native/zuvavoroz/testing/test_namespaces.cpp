/*
 * Builds two network namespaces joined by a veth pair, so that tests can send a client's traffic
 * through a gateway on one machine. The constructor runs a list of `ip` commands and stops at the
 * first that fails, keeping the reason for the tests to read; the destructor takes down whatever
 * was made. The other methods run programs inside a namespace through `ip netns exec`, or move a
 * thread into it with setns. startNode and nodeOutbound are the two ends of one proxy connection,
 * so both need the same port.
 */
#include "native/zuvavoroz/testing/test_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/ip_command.h"
#include "native/zuvavoroz/testing/protocol_cases.h"

namespace zuv::testing {
namespace {

bool ipOk(const std::vector<std::string>& args, std::string* why = nullptr) {
  IpResult result = IpCommand::run(args);
  if (!result.ok() && why) *why = result.output;
  return result.ok();
}

// setns with CLONE_NEWNET moves the calling thread alone, and the move outlasts the descriptor,
// which can therefore be closed at once.
bool enter(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TestNamespaces::TestNamespaces() {
  if (::geteuid() != 0) {
    skipReason_ = "needs root to make network namespaces (CI runs as root)";
    return;
  }
  if (IpCommand::program().empty()) {
    skipReason_ = "needs iproute2's ip program";
    return;
  }
  // The process id keeps test processes that run side by side apart. Two live objects in one
  // process would get the same names. Interface names must fit Linux's 15 characters: process
  // 4194304 gives "kqv4194304c", which has 11.
  std::string tag = std::to_string(::getpid());
  client_ = "kqc" + tag;
  gateway_ = "kqg" + tag;
  std::string veth = "kqv" + tag;
  std::string why;
  // The order matters: the namespaces must exist before the veth is placed in them, and the
  // default routes come last because the kernel takes a gateway only when an address on a running
  // link reaches it. `nodad` skips duplicate address detection, so the IPv6 addresses are usable
  // at once.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", client_},
      {"netns", "add", gateway_},
      {"link", "add", veth + "c", "netns", client_, "type", "veth", "peer", "name", veth + "g", "netns", gateway_},
      {"-n", client_, "link", "set", "lo", "up"},
      {"-n", gateway_, "link", "set", "lo", "up"},
      {"-n", client_, "addr", "add", std::string(kClient) + "/24", "dev", veth + "c"},
      {"-n", gateway_, "addr", "add", std::string(kGateway) + "/24", "dev", veth + "g"},
      {"-n", client_, "-6", "addr", "add", "fd77::2/64", "dev", veth + "c", "nodad"},
      {"-n", gateway_, "-6", "addr", "add", std::string(kGateway6) + "/64", "dev", veth + "g", "nodad"},
      {"-n", gateway_, "addr", "add", std::string(kService) + "/32", "dev", "lo"},
      // No link-local addresses: they appear a while after the link is up, and would change the
      // routing the tests compare.
      {"-n", client_, "link", "set", veth + "c", "addrgenmode", "none"},
      {"-n", gateway_, "link", "set", veth + "g", "addrgenmode", "none"},
      {"-n", client_, "link", "set", veth + "c", "up"},
      {"-n", gateway_, "link", "set", veth + "g", "up"},
      {"-n", client_, "route", "add", "default", "via", kGateway},
      {"-n", client_, "-6", "route", "add", "default", "via", kGateway6},
  };
  for (const auto& step : steps) {
    if (!ipOk(step, &why)) {
      skipReason_ = "cannot make the test namespaces (" + why + ")";
      return;
    }
  }
  // What `ip netns exec` gives the client's programs as their resolver.
  std::filesystem::create_directories("/etc/netns/" + client_);
  std::ofstream("/etc/netns/" + client_ + "/resolv.conf") << "nameserver " << kService << "\n";
}

TestNamespaces::~TestNamespaces() {
  // No names were chosen when the constructor gave up early, so there is nothing to remove. After
  // a partial setup a delete may fail, and its result is ignored.
  if (client_.empty()) return;
  // The veth goes with either namespace.
  ipOk({"netns", "del", client_});
  ipOk({"netns", "del", gateway_});
  std::error_code ignored;
  std::filesystem::remove_all("/etc/netns/" + client_, ignored);
}

bool TestNamespaces::enterClient() { return enter(client_); }

std::vector<std::string> TestNamespaces::execIn(const std::string& ns, std::vector<std::string> command) {
  std::vector<std::string> args{"netns", "exec", ns};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::string TestNamespaces::run(const std::string& ns, const std::vector<std::string>& command, int* status) {
  IpResult result = IpCommand::run(execIn(ns, command));
  if (status) *status = result.status;
  return result.output;
}

// A socket stays in the namespace of the thread that created it. A short-lived thread enters the
// namespace, so the caller's own thread stays where it was; the result is -1 when entering or
// creating fails.
int TestNamespaces::socketIn(const std::string& ns, int domain, int type) {
  int fd = -1;
  std::thread([&] {
    if (enter(ns)) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

std::unique_ptr<PeerProcess> TestNamespaces::startNode(int port, const std::string& accessLog,
                                                       const std::string& uuid) const {
  nlohmann::ordered_json log = {{"loglevel", "warning"}};
  if (!accessLog.empty()) log["access"] = accessLog;
  nlohmann::ordered_json node = {{"protocol", "vmess"},
                                 {"listen", kGateway},
                                 {"port", port},
                                 {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}};
  nlohmann::ordered_json config = {{"log", log}, {"inbounds", {node}}, {"outbounds", {{{"protocol", "freedom"}}}}};
  std::vector<std::string> run{engineProgram()};
  run.insert(run.end(), engineRunArguments().begin(), engineRunArguments().end());
  // The node listens on the gateway's address, which a loopback probe from here cannot reach, so
  // the ready port is 0 and the engine's " started" line is awaited instead.
  return std::make_unique<PeerProcess>(IpCommand::program(), execIn(gateway_, run), 0, config.dump(), " started");
}

nlohmann::ordered_json TestNamespaces::nodeOutbound(int port) {
  nlohmann::ordered_json proxy = protocolCase("vmess").outbound(port);
  proxy["s"]["vn"][0]["a"] = kGateway;
  return proxy;
}

std::string TestNamespaces::clientRouting() const {
  std::string text;
  for (const char* family : {"-4", "-6"}) {
    text += IpCommand::run({"-n", client_, family, "rule", "show"}).output + "\n";
    text += IpCommand::run({"-n", client_, family, "route", "show", "table", "all"}).output + "\n";
  }
  return text;
}

}  // namespace zuv::testing
