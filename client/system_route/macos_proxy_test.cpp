/*
 * Checks the parsers, the restore and the failure summary against scripted networksetup replies,
 * so no system setting is touched. Each restore case builds a fresh rig, queues replies by
 * argument line, runs a snapshot and then compares the recorded write commands and log lines.
 * Reply order matters where a setting is read twice, before and after a write. The rig's listener
 * ports, 21081 for HTTP and 21080 for SOCKS, are the ones that the snapshots claim as owned.
 */
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/macos_proxy_parsers.h"
#include "client/system_route/macos_proxy_restore.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Holds the awkward forms in one listing: the legend, a disabled service, a name with blanks
// around it and empty lines at the end.
constexpr const char* kServices =
    "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Thunderbolt Bridge\n  Ethernet \n\n";
// A live web proxy that counts as ours when the snapshot's httpPort is 21081. Its last line
// contains "Enabled:" but must not be read as the switch.
constexpr const char* kOurWeb = "Enabled: Yes\nServer: 127.0.0.1\nPort: 21081\nAuthenticated Proxy Enabled: 0\n";
constexpr const char* kNoneSet = "There aren't any bypass domains set on Wi-Fi.\n";

// networksetup as a script: replies by argument line (the last one repeats), every call recorded.
// Unscripted calls succeed without output.
struct ScriptedNetworksetup {
  // A non-zero exit makes the scripted call throw instead of returning the output.
  struct Reply {
    std::string out;
    int exit = 0;
  };
  // The reply key is the arguments joined by single blanks, such as "-getwebproxy Wi-Fi". The call
  // is recorded before the reply is chosen, so failing calls show up in the record as well.
  QCoro::Task<SystemCommandResult> run(SystemCommand command) {
    std::string line;
    for (const auto& a : command.arguments) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    commands.push_back(command);
    Reply reply;
    if (auto it = replies.find(line); it != replies.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply stays in the queue: with {off, on} the first read gets off and every later
      // one gets on.
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (reply.exit != 0) {
      // Carries the real argument list and output, because the restore examines the output and a
      // test below identifies the failing step by its arguments.
      throw SystemCommandFailure(command.executable, command.arguments, command.label + ", exit=" + std::to_string(reply.exit),
                                 reply.exit, reply.out, "");
    }
    co_return SystemCommandResult{0, reply.out, ""};
  }
  // Repeated calls for the same line append, so the order of calls in a test is the order of
  // replies.
  void on(const std::string& line, std::string out, int exit = 0) { replies[line].push_back({std::move(out), exit}); }
  // The calls that change something.
  Lines writes() const {
    Lines out;
    for (const auto& c : calls)
      if (c.rfind("-set", 0) == 0) out.push_back(c);
    return out;
  }
  std::map<std::string, std::deque<Reply>> replies;
  Lines calls;
  std::vector<SystemCommand> commands;
};

// Connects one restore object to the script and to a log kept in memory. The callbacks hold this
// object's address, so a rig must not be copied or moved. The restore member is declared last and
// is therefore destroyed before the script and lines it uses.
struct Rig {
  Rig() {
    // Each restore starts by listing services; without this reply every service would count as
    // gone.
    script.on("-listallnetworkservices", kServices);
    MacProxyRestore::Setup setup;
    setup.runner = [this](SystemCommand c) { return script.run(std::move(c)); };
    setup.listeners = [] { return LocalProxyListeners{21081, 21080}; };
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
    restore = std::make_unique<MacProxyRestore>(std::move(setup));
  }
  // A failed restore comes out of the wait as an exception, which the tests below catch or expect.
  void run(json snapshot) { test::waitFor(restore->restoreMacProxySnapshot(std::move(snapshot))); }
  std::size_t logged(const std::string& text) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  ScriptedNetworksetup script;
  Lines lines;
  std::unique_ptr<MacProxyRestore> restore;
};

// The port is a JSON value so that a case can pass a number, a decimal text or something
// unreadable.
json entry(const std::string& service, const std::string& server, json port, bool enabled) {
  return {{"service", service}, {"server", server}, {"port", std::move(port)}, {"enabled", enabled}};
}

TEST(MacProxyParsers, ReadNetworksetupOutput) {
  EXPECT_EQ(macNetworkServices(kServices, true), (Lines{"Wi-Fi", "Thunderbolt Bridge", "Ethernet"}));
  // The disabled service disappears completely instead of being listed with its asterisk.
  EXPECT_EQ(macNetworkServices(kServices, false), (Lines{"Wi-Fi", "Ethernet"}));
  EXPECT_EQ(macNetworkServices("", true), Lines{});

  struct Case {
    std::string output;
    MacProxyState state;
  };
  // Beyond the normal output these cover Windows line ends, an empty server, a port with trailing
  // letters, bytes that are not valid text and a port beyond 64 bits. Each must give a state, with
  // unreadable fields unset, and not throw.
  const std::vector<Case> cases{
      {kOurWeb, {"Wi-Fi", true, "127.0.0.1", 21081}},
      {"Enabled: No\r\nServer: \r\nPort: 0\r\n", {"Wi-Fi", false, "", 0}},
      {"Enabled: yes\nPort: 80a\n", {"Wi-Fi", true, std::nullopt, std::nullopt}},
      {"garbage\n\xff\xfe", {"Wi-Fi", false, std::nullopt, std::nullopt}},
      {"Port: 99999999999999999999999\n", {"Wi-Fi", false, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMacProxyState("Wi-Fi", c.output), c.state) << c.output;

  EXPECT_EQ(parseMacBypassDomains(kNoneSet), Lines{});
  EXPECT_EQ(parseMacBypassDomains(" *.local \n\n169.254/16\n"), (Lines{"*.local", "169.254/16"}));

  // The lines come in another order, with a blank after the address and an empty line before the
  // discovery label.
  EXPECT_EQ(parseMacAutoProxy("Wi-Fi", "URL: http://pac.corp/p.pac \nEnabled: Yes\n", "\nAuto Proxy Discovery: On\n"),
            (MacAutoProxyState{"Wi-Fi", true, "http://pac.corp/p.pac", true}));
  // The text "(null)" is kept as the address, so a later comparison with a recorded "(null)" still
  // matches.
  EXPECT_EQ(parseMacAutoProxy("Wi-Fi", "URL: (null)\nEnabled: NO\n", "Auto Proxy Discovery: Off"),
            (MacAutoProxyState{"Wi-Fi", false, "(null)", false}));
  // Each pair spoils one of the three required values: the address, the PAC switch and the
  // discovery switch.
  for (const auto& [url, discovery] : std::vector<std::pair<std::string, std::string>>{
           {"Enabled: Yes\n", "Auto Proxy Discovery: On"},           // no URL line
           {"URL: x\nEnabled: Maybe\n", "Auto Proxy Discovery: On"},  // no switch word
           {"URL: x\nEnabled: Yes\n", ""}}) {
    EXPECT_THROW(parseMacAutoProxy("Wi-Fi", url, discovery), FormatException) << url << discovery;
  }
}

TEST(MacProxyRestore, OneProxyKindIsRestoredOnlyWhileTheLiveSettingIsOurs) {
  struct Case {
    std::string name;
    json entries;
    std::string live;
    Lines writes;
    std::string line;  // logged once
  };
  // The first case also shows that " proxy.corp " is trimmed and the text "3128" is taken as a
  // port. In the second, both listener ports are recorded as the user's proxy: each entry only
  // switches the proxy off, and the notice is logged once for the two. The unreadable port "x"
  // becomes 0, so no address is written.
  const std::vector<Case> cases{
      {"the user's proxy", json::array({entry("Wi-Fi", " proxy.corp ", "3128", true)}), kOurWeb,
       {"-setwebproxy Wi-Fi proxy.corp 3128", "-setwebproxystate Wi-Fi on"}, ""},
      {"our own listener in the snapshot",
       json::array({entry("Wi-Fi", "127.0.0.1", 21081, true), entry("Wi-Fi", "127.0.0.1", 21080, true)}), kOurWeb,
       {"-setwebproxystate Wi-Fi off", "-setwebproxystate Wi-Fi off"}, "[MirdCore] proxy_restore_self_residue port=21081"},
      {"another port live", json::array({entry("Wi-Fi", "proxy.corp", 3128, true)}),
       "Enabled: Yes\nServer: 127.0.0.1\nPort: 8080\n", {},
       "[MirdCore] Skipping macOS HTTP proxy restore for \"Wi-Fi\": live state is no longer Tessoran-owned"},
      {"live proxy off", json::array({entry("Wi-Fi", "proxy.corp", 3128, true)}),
       "Enabled: No\nServer: 127.0.0.1\nPort: 21081\n", {}, "live state is no longer Tessoran-owned"},
      {"no port: only the state", json::array({entry("Wi-Fi", "proxy.corp", "x", false)}), kOurWeb,
       {"-setwebproxystate Wi-Fi off"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script.on("-getwebproxy Wi-Fi", c.live);
    // The owned httpPort is given as text here and as a number in other tests; both forms must be
    // understood.
    rig.run({{"platform", "macos"}, {"httpPort", "21081"}, {"socksPort", 21080}, {"webServices", c.entries}});
    // Compares the complete list of writes in order, so an extra write or a switch set before its
    // address fails the case.
    EXPECT_EQ(rig.script.writes(), c.writes);
    if (!c.line.empty()) {
      EXPECT_EQ(rig.logged(c.line), 1u);
    }
  }
}

TEST(MacProxyRestore, BypassDomainsAreGivenBackOnlyWhenTheLiveListIsExactlyOurs) {
  struct Case {
    std::string name;
    // Without a value the snapshot gets no ownedBypassDomains member, which is not the same as an
    // empty list.
    std::optional<json> owned;
    std::string live;
    json domains;
    Lines writes;
  };
  // In the first case the record holds only blank texts, which reduce to the empty set and so
  // equal a live list with no domains. The second has the same live list but no record, so nothing
  // may be written. The third differs only in order, case and blanks and is restored, with the
  // blank domain left out.
  const std::vector<Case> cases{
      {"none live, none owned: the empty list", json::array({" ", ""}), kNoneSet, json::array(),
       {"-setproxybypassdomains Wi-Fi Empty"}},
      {"none live, no owned record", std::nullopt, kNoneSet, json::array({"corp.example"}), {}},
      {"same set in other case and order", json::array({"*.local", "169.254/16"}), "169.254/16\n *.LOCAL\n",
       json::array({" corp.example ", "", "*.internal"}), {"-setproxybypassdomains Wi-Fi corp.example *.internal"}},
      {"the user added one", json::array({"*.local"}), "*.local\nuser.example\n", json::array({"corp.example"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script.on("-getwebproxy Wi-Fi", kOurWeb);
    rig.script.on("-getproxybypassdomains Wi-Fi", c.live);
    // The web proxy entry is there because a snapshot without any proxy list ends in an error. It
    // adds a "-setwebproxystate Wi-Fi off" write, which the filter below removes.
    json snapshot{{"httpPort", 21081},
                  {"webServices", json::array({entry("Wi-Fi", "", 0, false)})},
                  {"bypassDomains", json::array({{{"service", "Wi-Fi"}, {"domains", c.domains}}})}};
    if (c.owned) snapshot["ownedBypassDomains"] = *c.owned;
    rig.run(snapshot);
    Lines bypassWrites;
    for (const auto& w : rig.script.writes())
      if (w.rfind("-setproxybypassdomains", 0) == 0) bypassWrites.push_back(w);
    EXPECT_EQ(bypassWrites, c.writes);
    // Either the list is written or the skip is logged, never both and never neither.
    EXPECT_EQ(rig.logged("[MirdCore] Skipping macOS bypass restore for \"Wi-Fi\": live state is no longer Tessoran-owned"),
              c.writes.empty() ? 1u : 0u);
  }
}

TEST(MacProxyRestore, AServiceThatIsGoneIsSkippedAndOtherFailuresComeLast) {
  const json twoServices = json::array({entry("Wi-Fi", "proxy.corp", 3128, true), entry("Ethernet", "proxy.corp", 3128, true)});
  {
    Rig rig;
    // Exit code 8 and this message together mark a vanished service. The capital "U" shows that
    // the search ignores case. The listing still has Wi-Fi, as if it disappeared after the restore
    // had begun.
    rig.script.on("-getwebproxy Wi-Fi", "** Error: Unable to find item in network database.\n", 8);
    rig.script.on("-getwebproxy Ethernet", kOurWeb);
    rig.run({{"httpPort", 21081}, {"webServices", twoServices}});
    EXPECT_EQ(rig.script.writes(), (Lines{"-setwebproxy Ethernet proxy.corp 3128", "-setwebproxystate Ethernet on"}));
    EXPECT_EQ(rig.logged("[MirdCore] Skipping macOS HTTP restore for \"Wi-Fi\": the network service no longer exists"), 1u);
  }
  Rig rig;
  // An ordinary failure: exit code 1 without a message, so it must reach the caller.
  rig.script.on("-getwebproxy Wi-Fi", "", 1);
  rig.script.on("-getwebproxy Ethernet", kOurWeb);
  try {
    // The HTTPS list would use the same services, but the HTTP failure is rethrown before its turn
    // comes.
    rig.run({{"httpPort", 21081}, {"webServices", twoServices}, {"secureWebServices", twoServices}});
    ADD_FAILURE() << "no failure";
  } catch (const SystemCommandFailure& e) {
    // The failure that surfaces belongs to Wi-Fi, although Ethernet was handled after it.
    EXPECT_EQ(e.arguments(), (Lines{"-getwebproxy", "Wi-Fi"}));
  }
  EXPECT_EQ(rig.script.writes(), (Lines{"-setwebproxy Ethernet proxy.corp 3128", "-setwebproxystate Ethernet on"}))
      << "every service is tried; the next kind does not run";
  EXPECT_EQ(rig.logged("[MirdCore] macOS HTTP restore failed for \"Wi-Fi\": SystemCommandFailure: " +
                       std::string(MacProxyRestore::kLabel) + ", exit=1"),
            1u);
}

TEST(MacProxyRestore, ServicesThatNoLongerExistAreDroppedAndAProxyListIsRequired) {
  Rig rig;
  rig.script.on("-getsocksfirewallproxy Wi-Fi", "Enabled: Yes\nServer: 127.0.0.1\nPort: 21080\n");
  // "Zed VPN" stands before "Old VPN" in the snapshot, yet the log names them sorted. "Gone" comes
  // only from the owned list, which shows that this list is filtered too. The Wi-Fi entry has no
  // address, so its only write is the switch.
  rig.run({{"socksPort", 21080},
           {"services", json::array({entry("Zed VPN", "s", 1, true), entry("Old VPN", "s", 1, true), entry("Wi-Fi", "", 0, false)})},
           {"automaticProxyOwnedServices", json::array({"Gone"})}});
  EXPECT_EQ(rig.logged("[MirdCore] macOS proxy restore skips services that no longer exist: Gone, Old VPN, Zed VPN"), 1u);
  EXPECT_EQ(rig.script.writes(), Lines{"-setsocksfirewallproxystate Wi-Fi off"});

  Rig missing;
  missing.script.on("-getproxybypassdomains Wi-Fi", kNoneSet);
  try {
    // The empty proxy list counts as missing. The empty owned list equals the live one, so the
    // bypass write happens before the error is thrown.
    missing.run({{"httpPort", 21081},
                 {"webServices", json::array()},
                 {"ownedBypassDomains", json::array()},
                 {"bypassDomains", json::array({{{"service", "Wi-Fi"}, {"domains", json::array()}}})}});
    ADD_FAILURE() << "no failure";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Missing macOS proxy services in snapshot");
  }
  EXPECT_EQ(missing.script.writes(), Lines{"-setproxybypassdomains Wi-Fi Empty"}) << "after the other steps ran";

  Rig notAnObject;
  // A snapshot that is an array is handled as an empty object and fails for lack of a proxy list.
  EXPECT_THROW(notAnObject.run(json::array({1, 2})), StateError);
}

TEST(MacProxyRestore, AutomaticProxySwitchesAreTurnedBackOnAndConfirmed) {
  // Both switches were on when recorded and Wi-Fi is marked as owned, so what gets written depends
  // on the live replies alone.
  const json snapshot{{"httpPort", 21081},
                      {"webServices", json::array({entry("Wi-Fi", "", 0, false)})},
                      {"automaticProxyOwnedServices", json::array({"Wi-Fi"})},
                      {"automaticProxyServices", json::array({{{"service", "Wi-Fi"},
                                                               {"pacEnabled", true},
                                                               {"pacUrl", "http://pac.corp/p.pac"},
                                                               {"discoveryEnabled", true}}})}};
  struct Case {
    std::string name;
    // Replies in reading order: the first answers the check before any write, the second the
    // confirmation after it.
    std::vector<std::string> urlReplies;
    std::vector<std::string> discoveryReplies;
    Lines autoWrites;
    std::string failure;  // empty: restored
  };
  const std::string off = "URL: http://pac.corp/p.pac\nEnabled: No\n";
  const std::string on = "URL: http://pac.corp/p.pac\nEnabled: Yes\n";
  // In "already on" nothing is written and no confirming read is needed. In "another PAC now" the
  // live address differs from the recorded one, so both switches stay off. In "not confirmed"
  // discovery is already on, so only the PAC switch is written, and the second read still says No.
  // In "unreadable" the missing "Enabled:" line fails the first read, before any write.
  const std::vector<Case> cases{
      {"confirmed", {off, on}, {"Auto Proxy Discovery: Off", "Auto Proxy Discovery: On"},
       {"-setautoproxystate Wi-Fi on", "-setproxyautodiscovery Wi-Fi on"}, ""},
      {"already on", {on}, {"Auto Proxy Discovery: On"}, {}, ""},
      {"another PAC now", {"URL: http://other/p.pac\nEnabled: No\n"}, {"Auto Proxy Discovery: Off"}, {}, ""},
      {"not confirmed", {off, off}, {"Auto Proxy Discovery: On"}, {"-setautoproxystate Wi-Fi on"},
       "macOS automatic proxy restore not confirmed"},
      {"unreadable", {"URL: x\n"}, {"Auto Proxy Discovery: On"}, {}, "Cannot read macOS automatic proxy switches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script.on("-getwebproxy Wi-Fi", kOurWeb);
    for (const auto& r : c.urlReplies) rig.script.on("-getautoproxyurl Wi-Fi", r);
    for (const auto& r : c.discoveryReplies) rig.script.on("-getproxyautodiscovery Wi-Fi", r);
    std::string failure;
    try {
      rig.run(snapshot);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // An empty expected text is found in any message, so this line alone would accept an
    // unexpected failure; the next one requires that a failure occurs exactly when one is
    // expected.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(failure.empty(), c.failure.empty()) << failure;
    const Lines writes = rig.script.writes();
    Lines autoWrites;
    for (const auto& w : writes)
      if (w.find("auto") != std::string::npos) autoWrites.push_back(w);
    EXPECT_EQ(autoWrites, c.autoWrites);
    // A failure here ends the restore before the proxy kinds.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "-setwebproxystate Wi-Fi off"), c.failure.empty() ? 1 : 0);
  }
}

TEST(MacProxyRestore, NetworksetupRunsUnderTheCLocale) {
  Rig rig;
  test::waitFor(rig.restore->runNetworkSetup({"-listallnetworkservices"}));
  // Calling runNetworkSetup directly lists no services first, so exactly one command is recorded.
  ASSERT_EQ(rig.script.commands.size(), 1u);
  EXPECT_EQ(rig.script.commands[0].executable, "networksetup");
  EXPECT_EQ(rig.script.commands[0].label, "macOS network proxy configuration");
  // The restore sets no budget itself, so this pins the default that SystemCommand carries.
  EXPECT_EQ(rig.script.commands[0].budget, std::chrono::seconds(10));
  EXPECT_EQ(rig.script.commands[0].environment, (ProcessEnvironment{{"LC_ALL", "C"}}));
}

TEST(CommandFailureDetail, NamesTheStepServiceAndWhatTheCommandSaid) {
  // Builds an exception pointer from the parts that vary; the message "m" stays out of the
  // expected details.
  auto failure = [](Lines args, int exit, std::string out, std::string err) {
    return std::make_exception_ptr(SystemCommandFailure("networksetup", std::move(args), "m", exit, std::move(out), std::move(err)));
  };
  struct Case {
    std::string name;
    std::exception_ptr error;
    CommandFailureDetail detail;
  };
  // The step is the given prefix plus the first argument without its dash, and the second
  // argument, if there is one, is the service. The error stream is preferred and trimmed; when it
  // is empty, the "** Error:" lines of the output are joined and the noise is left out. A command
  // that never started reports 0 as its exit code and its message as the detail. With no arguments
  // the prefix stands alone, and an unrelated exception is kept only as text.
  const std::vector<Case> cases{
      {"a set verb", failure({"-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"}, 4, "", " denied \n"),
       {"KQ-C101", "proxy_restore:setwebproxy", "Wi-Fi", 4, "denied", std::nullopt}},
      {"the listing has no service", failure({"-listallnetworkservices"}, 1, "", "x"),
       {"KQ-C101", "proxy_restore:listallnetworkservices", std::nullopt, 1, "x", std::nullopt}},
      {"error lines of the output", failure({"-getwebproxy", "Wi-Fi"}, 8, "noise\n ** Error: a \n** Error: b\n", ""),
       {"KQ-C101", "proxy_restore:getwebproxy", "Wi-Fi", 8, "** Error: a ** Error: b", std::nullopt}},
      {"nothing said", failure({}, 2, "", ""), {"KQ-C101", "proxy_restore", std::nullopt, 2, std::nullopt, std::nullopt}},
      {"not started",
       std::make_exception_ptr(SystemCommandSpawnFailure("networksetup", {"-getwebproxy", "Wi-Fi"}, "label spawn failed: gone")),
       {"KQ-C101", "proxy_restore:getwebproxy", "Wi-Fi", 0, "label spawn failed: gone", std::nullopt}},
      {"a platform process failure", std::make_exception_ptr(ProcessException("x", "gone", 2)),
       {"KQ-C101", "proxy_restore", std::nullopt, 2, std::nullopt, std::nullopt}},
      {"any other failure", std::make_exception_ptr(StateError("broken")),
       {"KQ-C101", "proxy_restore", std::nullopt, std::nullopt, std::nullopt, "StateError: StateError: broken"}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandFailureDetail(c.error, "KQ-C101", "proxy_restore"), c.detail) << c.name;
}

}  // namespace
}  // namespace kq
