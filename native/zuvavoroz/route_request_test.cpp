/*
 * Tests the route helper first as a function and then as a program. Tables of requests go straight
 * to refuseRouteRequest, after which the built helper is run as a child process to check its exit
 * code and its output. The last test runs a copy of it as an unprivileged user inside a network
 * namespace and reads the rules back to see what really changed. That part needs root and some
 * system tools and is skipped without them.
 */
#include "native/zuvavoroz/route_request.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "native/zuvavoroz/child_process.h"
#include "native/zuvavoroz/ip_command.h"

namespace zuv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Exactly what the core itself asks for, in every form it has.
const Words kAllowed[] = {
    {"-4", "link", "del", "dev", "zuvtun0"},
    {"-4", "address", "add", "198.18.0.1/30", "dev", "zuvtun0"},
    {"-4", "address", "del", "198.18.0.1/30", "dev", "zuvtun0"},
    {"-4", "route", "add", "default", "dev", "zuvtun0", "table", "7397"},
    {"-6", "address", "add", "fdd7:3970:7397::1/126", "dev", "zuvtun0"},
    {"-6", "address", "del", "fdd7:3970:7397::1/126", "dev", "zuvtun0"},
    {"-6", "route", "add", "default", "dev", "zuvtun0", "table", "7397"},
    {"-6", "route", "del", "default", "dev", "zuvtun0", "table", "7397"},
    {"-6", "route", "del", "unreachable", "default", "table", "7397"},
    {"-4", "route", "add", "10.77.0.1/32", "via", "10.77.0.254", "dev", "veth-c", "table", "7397"},
    {"-4", "route", "del", "203.0.113.0/24", "dev", "eth0", "table", "7397"},
    {"-6", "route", "add", "fd77::1/128", "via", "fe80::1", "dev", "wlp2s0", "table", "7397"},
    {"-4", "rule", "add", "not", "fwmark", "7397", "lookup", "7397", "priority", "7397"},
    {"-6", "rule", "del", "not", "fwmark", "7397", "lookup", "7397", "priority", "7397"},
};

// The function returns nothing for an admitted request and a reason for a refused one, so both
// loops compare with nullopt. The wording of a reason is not checked here.
TEST(RouteRequest, TheHelperTakesExactlyTheCoresOwnChangesAndRefusesEverythingElse) {
  for (const Words& args : kAllowed) {
    EXPECT_EQ(refuseRouteRequest(args), std::nullopt) << testing::PrintToString(args);
  }
  // Many rows are one step away from an admitted request. The prefix 33 is one over the IPv4
  // limit, and "averyveryverylongname" has 21 characters where 15 are allowed. In the row with
  // "via" directly before "table", nothing is left for via once the table pair is stripped. The
  // row with two table pairs ends in "main", which ip would be given as the last word.
  const Words refused[] = {
      {},
      {"-4", "route", "add"},
      {"-4", "route", "flush", "table", "main"},
      {"-4", "route", "add", "default", "via", "10.0.0.1", "table", "main"},  // the user's table
      {"-4", "route", "add", "default", "via", "10.0.0.1"},
      {"-4", "route", "add", "default", "dev", "eth0", "table", "7397"},   // not our device
      {"-4", "route", "add", "10.0.0.0/33", "dev", "eth0", "table", "7397"},
      {"-4", "route", "add", "fd77::/64", "dev", "eth0", "table", "7397"},  // wrong family
      {"-6", "route", "add", "10.0.0.0/8", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "via", "fd77::1", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "dev", "-j", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "dev", "averyveryverylongname", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "dev", "eth0", "metric", "1", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "via", "table", "7397"},
      {"-4", "route", "add", "10.0.0.0/8", "dev", "eth0", "table", "7397", "table", "main"},
      {"-4", "rule", "add", "from", "all", "lookup", "7397", "priority", "7397"},
      {"-4", "rule", "add", "not", "fwmark", "7397", "lookup", "main", "priority", "0"},
      {"-4", "rule", "del", "priority", "0"},
      {"-4", "address", "add", "10.0.0.5/24", "dev", "eth0"},
      // Each family's device address belongs to its own family and device.
      {"-6", "address", "add", "198.18.0.1/30", "dev", "zuvtun0"},
      {"-4", "address", "add", "fdd7:3970:7397::1/126", "dev", "zuvtun0"},
      {"-6", "address", "add", "fdd7:3970:7397::2/126", "dev", "zuvtun0"},
      {"-6", "address", "add", "fdd7:3970:7397::1/126", "dev", "eth0"},
      {"-6", "address", "add", "fdd7:3970:7397::1/126", "dev", "zuvtun0", "nodad"},
      {"-6", "route", "add", "default", "dev", "eth0", "table", "7397"},
      {"-6", "route", "add", "default", "via", "fe80::1", "dev", "zuvtun0", "table", "7397"},
      {"-6", "route", "add", "default", "dev", "zuvtun0", "table", "main"},
      {"-6", "route", "add", "default", "dev", "zuvtun0"},
      {"-4", "link", "del", "dev", "eth0"},
      {"-4", "link", "add", "dev", "zuvtun0", "type", "dummy"},
      {"-4", "neigh", "add", "10.0.0.1", "lladdr", "00:11:22:33:44:55", "dev", "eth0"},
      {"-batch", "/etc/shadow", "add", "x"},
      {"-n", "other", "route", "add", "default", "dev", "zuvtun0", "table", "7397"},
  };
  for (const Words& args : refused) {
    EXPECT_NE(refuseRouteRequest(args), std::nullopt) << testing::PrintToString(args);
  }
}

// The status stays -1 when the child reports none, which cannot be confused with success or with
// kRouteHelperRefused.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a program, waits up to ten seconds and returns its exit status with the collected output,
// each line ended by a newline. A timeout is recorded as a failure, but the function still
// returns.
Ran run(const std::string& program, const Words& args) {
  auto ran = std::make_shared<Ran>();
  auto mutex = std::make_shared<std::mutex>();
  ChildLaunch launch;
  launch.program = program;
  launch.args = args;
  launch.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // The callback holds its own shared pointers, so the buffer and the mutex live as long as the
  // callback does, even beyond this function.
  launch.onOutput = [ran, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    ran->output.append(line).push_back('\n');
  };
  std::unique_ptr<ChildProcess> child = ChildProcess::start(std::move(launch));
  child->writeInputAndClose("");
  EXPECT_TRUE(child->waitForExit(10s));
  // The status has to be read before reset() gives up the child. The lock is taken only after
  // reset(), because holding it during the teardown could block a callback that is waiting for the
  // same mutex.
  const int status = child->exitStatus().value_or(-1);
  child.reset();
  std::lock_guard lock(*mutex);
  ran->status = status;
  return *ran;
}

// The two requests fail at different depths: "-V" alone has fewer than four words, while the rule
// request gets as far as the comparison with the core's own rule.
TEST(RouteHelper, ARefusedRequestNeverReachesIp) {
  // "-V" would make ip print its version: the helper answers before anything runs.
  for (const Words& args : {Words{"-V"}, Words{"-4", "rule", "add", "priority", "1", "lookup", "main"}}) {
    Ran ran = run(KQ_ROUTE_HELPER, args);
    EXPECT_EQ(ran.status, kRouteHelperRefused) << ran.output;
    EXPECT_NE(ran.output.find("zuvroute: refused"), std::string::npos) << ran.output;
    // ip names iproute2 in its version line, so the absence of that word shows that "-V" did not
    // get through.
    EXPECT_EQ(ran.output.find("iproute2"), std::string::npos) << ran.output;
  }
}

// A namespace of the test's own in which an unprivileged user runs the helper.
class UnprivilegedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the route helper's grant: needs root to make a namespace and set a file capability";
    if (IpCommand::program().empty() || ::access("/usr/sbin/setcap", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "the route helper's grant: needs iproute2, setcap (libcap2-bin) and setpriv (util-linux)";
    }
    // The process id in the folder and namespace names keeps test processes running at the same
    // time apart.
    folder_ = fs::temp_directory_path() / ("kq-route-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // Sets mode 755 explicitly, whatever the umask, because user nobody must be able to enter the
    // folder and run the helper in it.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    helper_ = (folder_ / kRouteHelperName).string();
    // Capabilities are set on this copy, so the built helper stays as it was. copy_file throws if
    // the target already exists.
    fs::copy_file(KQ_ROUTE_HELPER, helper_);
    // Assigned before the namespace is created, so TearDown tries to delete it even if the command
    // below reports a failure.
    namespace_ = "kq-route-" + std::to_string(::getpid());
    ASSERT_EQ(run(IpCommand::program(), {"netns", "add", namespace_}).status, 0);
  }
  // GoogleTest calls this even when SetUp skipped, so either name may still be empty. The
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    if (!namespace_.empty()) run(IpCommand::program(), {"netns", "del", namespace_});
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // `program args` as user nobody, without any capability of its own, in the namespace.
  Ran asNobody(const std::string& program, const Words& args) const {
    // The order of the command matters: entering the namespace needs root, so ip netns exec comes
    // first and setpriv then switches to uid 65534. Leaving uid 0 clears the permitted and
    // effective sets, and --inh-caps=-all empties the inheritable one, so a capability can only
    // come from the program file.
    Words command{"netns", "exec", namespace_, "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--inh-caps=-all", program};
    command.insert(command.end(), args.begin(), args.end());
    return run(IpCommand::program(), command);
  }
  // Reads the IPv4 rules with ip directly, as the test's own user, so the check does not rely on
  // the helper it is judging.
  std::string rules() const { return run(IpCommand::program(), {"-n", namespace_, "-4", "rule", "show"}).output; }

  fs::path folder_;
  std::string helper_;
  std::string namespace_;
};

// Takes one helper file through three states: no capability, cap_net_admin+ep and cap_net_admin+p.
// The steps build on each other, since the rule added under the grant is the one deleted later.
TEST_F(UnprivilegedHelper, TheFileCapabilityLetsAUserMakeTheCoresRuleAndNothingWithoutIt) {
  const Words rule = {"-4", "rule", "add", "not", "fwmark", "7397", "lookup", "7397", "priority", "7397"};
  // Without the grant neither ip nor the helper can change anything.
  EXPECT_FALSE(fileCarriesNetAdmin(helper_));
  // This is the control: if ip alone could add the rule as nobody, a later success of the helper
  // would prove nothing about its capability.
  EXPECT_NE(asNobody(IpCommand::program(), rule).status, 0);
  Ran ungranted = asNobody(helper_, rule);
  EXPECT_NE(ungranted.status, 0);
  EXPECT_NE(ungranted.output.find("does not carry CAP_NET_ADMIN"), std::string::npos) << ungranted.output;
  EXPECT_EQ(rules().find("7397"), std::string::npos);

  Ran granted = run("/usr/sbin/setcap", {"cap_net_admin+ep", helper_});
  if (granted.status != 0) GTEST_SKIP() << "this file system takes no file capability: " << granted.output;
  EXPECT_TRUE(fileCarriesNetAdmin(helper_));
  Ran made = asNobody(helper_, rule);
  EXPECT_EQ(made.status, 0) << made.output;
  // ip prints the mark in hexadecimal: 0x1ce5 is 7168 + 229 = 7397. The table number stays
  // decimal.
  EXPECT_NE(rules().find("not from all fwmark 0x1ce5 lookup 7397"), std::string::npos) << rules();
  // The grant covers the core's changes only.
  EXPECT_EQ(asNobody(helper_, {"-4", "rule", "add", "priority", "5", "lookup", "main"}).status, kRouteHelperRefused);
  EXPECT_EQ(asNobody(helper_, {"-4", "rule", "del", "not", "fwmark", "7397", "lookup", "7397", "priority", "7397"}).status, 0);
  // An empty result here shows that the deletion took effect and that the refused request left no
  // rule naming 7397.
  EXPECT_EQ(rules().find("7397"), std::string::npos);

  // Permitted but not effective is no grant for a program that does not raise it itself.
  ASSERT_EQ(run("/usr/sbin/setcap", {"cap_net_admin+p", helper_}).status, 0);
  // The permitted bit is present in the file now, so this answer rests on the missing effective
  // flag alone.
  EXPECT_FALSE(fileCarriesNetAdmin(helper_));
}

}  // namespace
}  // namespace zuv
