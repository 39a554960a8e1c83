// The owner lookup: lsof and /proc against real listener processes; the Windows tools, the socket
// tables and the time budget through a scripted runner.
#include "client/connection/port_owner_lookup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "client/connection/testing/port_holders.h"
#include "client/foundation/async/clock.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using std::chrono::milliseconds;

// One recorded tool run. The time limit is left out here; the slow-tool test records its limits
// itself.
struct ToolCall {
  std::string executable;
  std::vector<std::string> arguments;
};

// Answers each tool with a scripted output and records the calls.
PortToolRunner scriptedRunner(std::vector<ToolCall>& calls, std::map<std::string, std::string> outputs) {
  // The calls vector is captured by reference and must outlive the runner, while the outputs are
  // copied. The body never suspends, so the captures are still there whenever it reads them. An
  // executable without a script answers with exit code 0 and empty output, not with a failure.
  return [&calls, outputs](std::string exe, std::vector<std::string> args, milliseconds) -> QCoro::Task<ChildProcessResult> {
    calls.push_back({exe, args});
    ChildProcessResult result;
    result.exitCode = 0;
    const auto it = outputs.find(exe);
    if (it != outputs.end()) result.standardOutput = it->second;
    co_return result;
  };
}

// Uses the default set-up, so it needs a Linux system with lsof and Python. The holder runs as our
// own user, which is why lsof can list it without privileges.
TEST(PortOwnerLookupTest, FindsARealListenerWithItsExecutableAndUser) {
  const int port = test::freePortRun(1, 21480);
  for (const bool udp : {false, true}) {
    auto holder = test::PortHoldingProcess::python(port, udp);
    ASSERT_TRUE(holder);
    PortOwnerLookup lookup;
    const auto owner = test::waitFor(lookup.lookup(port, udp));
    ASSERT_TRUE(owner) << "udp=" << udp;
    EXPECT_EQ(owner->pid, holder->pid());
    EXPECT_NE(owner->name.find("python"), std::string::npos) << owner->name;
    ASSERT_TRUE(owner->path);
    // Python is often started through a symbolic link, so the expected path comes from the
    // kernel's link and not from the name used to start it.
    EXPECT_EQ(*owner->path, std::filesystem::read_symlink("/proc/" + std::to_string(holder->pid()) + "/exe").string());
    EXPECT_EQ(owner->userId, ::getuid());
  }
  PortOwnerLookup lookup;
  EXPECT_EQ(test::waitFor(lookup.lookup(port, false)), std::nullopt);  // gone with its holder
}

// Covers both lsof variants: first a TCP lookup with the identity callback, then a UDP lookup with
// ps.
TEST(PortOwnerLookupTest, LsofCandidatesAndArguments) {
  std::vector<ToolCall> calls;
  PortOwnerLookupSetup setup;
  setup.tools = PortOwnerTools::lsofProc;
  // The first candidate, /usr/sbin/lsof, is missing. Two others pass, so the result shows that the
  // order of the candidates decides.
  setup.isExecutable = [](const std::string& path) { return path == "/bin/lsof" || path == "/usr/bin/lsof"; };
  // In lsof's field output a "p" line carries the pid and a "c" line the command, here 4242 and
  // bramo.
  setup.run = scriptedRunner(calls, {{"/usr/bin/lsof", "p4242\ncbramo\n"}});
  setup.identify = [](int pid) {
    EXPECT_EQ(pid, 4242);
    return ProcessIdentity{"/opt/bramo/bramo", 1000u, 0u};  // a set-user-id program: no user of ours
  };
  const auto owner = test::waitFor(PortOwnerLookup(setup).lookup(21080, false));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, (PortOwner{4242, "bramo", "/opt/bramo/bramo", std::nullopt}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].executable, "/usr/bin/lsof");
  EXPECT_EQ(calls[0].arguments,
            (std::vector<std::string>{"-nP", "-iTCP:21080", "-sTCP:LISTEN", "-Fpc", "+c", "0"}));

  // The UDP arguments must come without the listen filter, and ps must be asked for pid 7, the one
  // lsof printed.
  calls.clear();
  setup.tools = PortOwnerTools::lsofPs;
  setup.run = scriptedRunner(calls, {{"/usr/bin/lsof", "p7\ncbramo\n"}, {"/bin/ps", "/Applications/B/bramo\n"}});
  const auto macOwner = test::waitFor(PortOwnerLookup(setup).lookup(21080, true));
  ASSERT_TRUE(macOwner);
  EXPECT_EQ(macOwner->path, "/Applications/B/bramo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-nP", "-iUDP:21080", "-Fpc", "+c", "0"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"-p", "7", "-o", "comm="}));
}

// With no lsof candidate passing, the socket tables are the one source left, and the user id in
// them decides the result.
TEST(PortOwnerLookupTest, SocketTablesNameOnlyAnotherUsersSocket) {
  std::vector<ToolCall> calls;
  std::vector<std::string> tablesRead;
  PortOwnerLookupSetup setup;
  setup.tools = PortOwnerTools::lsofProc;
  setup.selfUserId = 1000u;
  setup.isExecutable = [](const std::string&) { return false; };  // no lsof
  setup.run = scriptedRunner(calls, {});
  std::string tcp6Table;
  // The table text is captured by reference, so assigning the variable again changes what the same
  // set-up reads. The IPv4 table holds just a header, which sends the search on to the IPv6 one.
  setup.readSocketTable = [&](const std::string& path) -> std::optional<std::string> {
    tablesRead.push_back(path);
    if (path == "/proc/net/tcp6") return tcp6Table;
    return std::string("header\n");
  };
  // The local port is hexadecimal: 0x5258 is 5*4096 + 2*256 + 88 = 21080. State 0A is LISTEN, and
  // the user id column holds 33, which differs from our 1000.
  tcp6Table = "h\n 0: 00000000000000000000000000000000:5258 00000000000000000000000000000000:0000 0A 0:0 0:0 0 33 0 1\n";
  const auto owner = test::waitFor(PortOwnerLookup(setup).lookup(21080, false));
  EXPECT_EQ(owner, (PortOwner{0, "", std::nullopt, 33u}));
  EXPECT_EQ(tablesRead, (std::vector<std::string>{"/proc/net/tcp", "/proc/net/tcp6"}));
  EXPECT_TRUE(calls.empty());

  // Only the user id column changes, from 33 to 1000, and now equals selfUserId.
  tcp6Table = "h\n 0: 00000000000000000000000000000000:5258 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1000 0 1\n";
  EXPECT_EQ(test::waitFor(PortOwnerLookup(setup).lookup(21080, false)), std::nullopt);  // our own: lsof would see it
}

TEST(PortOwnerLookupTest, WindowsToolsFromTheSystemDirectory) {
  std::vector<ToolCall> calls;
  PortOwnerLookupSetup setup;
  setup.tools = PortOwnerTools::windows;
  // Given without a trailing separator, so the lookup has to add one for the scripted paths below
  // to match.
  setup.systemDirectory = [] { return std::optional<std::string>("C:\\Windows\\system32"); };
  // A UDP row has no state column, so the pid follows the foreign address directly.
  setup.run = scriptedRunner(calls, {{"C:\\Windows\\system32\\netstat.exe",
                                      "  UDP    127.0.0.1:21080        *:*                                    3030\r\n"},
                                     {"C:\\Windows\\system32\\tasklist.exe", "\"bramo.exe\",\"3030\",\"Console\"\r\n"}});
  const auto owner = test::waitFor(PortOwnerLookup(setup).lookup(21080, true));
  EXPECT_EQ(owner, (PortOwner{3030, "bramo.exe", std::nullopt, std::nullopt}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-ano", "-p", "UDP"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"/FI", "PID eq 3030", "/FO", "CSV", "/NH"}));

  calls.clear();
  // The runner ignores the arguments and returns the UDP row again, so it is the parser that must
  // reject it. Without a pid tasklist is not started, which leaves one call.
  EXPECT_EQ(test::waitFor(PortOwnerLookup(setup).lookup(21080, false)), std::nullopt);  // no TCP line
  EXPECT_EQ(calls.size(), 1u);

  // Without a system folder the lookup ends before it starts a tool.
  setup.systemDirectory = [] { return std::optional<std::string>(); };
  calls.clear();
  EXPECT_EQ(test::waitFor(PortOwnerLookup(setup).lookup(21080, true)), std::nullopt);
  EXPECT_TRUE(calls.empty());
}

TEST(PortOwnerLookupTest, FailuresAndSlowToolsGiveNoOwner) {
  test::FakeClock clock;
  PortOwnerLookupSetup setup;
  setup.clock = &clock;
  setup.tools = PortOwnerTools::windows;
  setup.systemDirectory = [] { return std::optional<std::string>("C:\\Windows\\system32"); };
  std::vector<milliseconds> limits;
  setup.run = [&](std::string, std::vector<std::string>, milliseconds limit) -> QCoro::Task<ChildProcessResult> {
    limits.push_back(limit);
    // Sleeps 10 s of fake time whatever limit it was given, so only the lookup's own timeout can
    // end the wait at 3 s.
    co_await clock.sleep(std::chrono::seconds(10));
    co_return ChildProcessResult{0, false, "TCP 127.0.0.1:21080 0.0.0.0:0 LISTENING 5\n", ""};
  };
  // The lookup runs up to its first sleep at this call, before the clock moves, so netstat's limit
  // is the full 3000 ms.
  auto slow = PortOwnerLookup(setup).lookup(21080, false);
  // The two steps add up to exactly the 3000 ms budget, while the tool's answer is not due before
  // 10 s.
  clock.advance(milliseconds(2999));
  clock.advance(milliseconds(1));
  EXPECT_EQ(test::waitFor(std::move(slow)), std::nullopt);
  EXPECT_EQ(limits, (std::vector<milliseconds>{milliseconds(3000)}));
  // The abandoned search still refers to this test's clock and limits, so it is run to its end
  // while they exist.
  clock.advance(std::chrono::seconds(10));  // the late answers (netstat, then tasklist) are dropped
  clock.advance(std::chrono::seconds(10));

  setup.run = [](std::string exe, std::vector<std::string>, milliseconds) -> QCoro::Task<ChildProcessResult> {
    throw std::runtime_error("cannot start " + exe);
    // Never reached, but it makes the lambda a coroutine: the exception is stored in the task and
    // surfaces at the await, not at the call.
    co_return ChildProcessResult{};
  };
  EXPECT_EQ(test::waitFor(PortOwnerLookup(setup).lookup(21080, false)), std::nullopt);
}

}  // namespace
}  // namespace kq
