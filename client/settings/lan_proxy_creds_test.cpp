/*
 * Checks the rules for LAN credentials, LAN address choice, DNS entries and port texts.
 * Credentials run against an in-memory storage whose entries and read failures the tests control,
 * and test::waitFor turns each coroutine into a plain result or exception. Most cases are tables
 * of inputs and expected results; only the address detection test depends on the machine it runs
 * on.
 */
#include "client/settings/lan_proxy_creds.h"

#include <map>

#include <QtNetwork/QHostAddress>
#include <gtest/gtest.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/settings/dns_servers.h"
#include "client/settings/local_proxy_ports.h"
#include "client/settings/testing/memory_creds_storage.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using MemoryStorage = test::MemoryCredsStorage;

TEST(LanProxyPassword, Is26CharactersOfTheBase32Alphabet) {
  auto a = generateLanProxyPassword();
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // The last character carries 3 bits followed by two zero bits.
  EXPECT_NE(std::string("AEIMQUY4").find(a.back()), std::string::npos);
  EXPECT_NE(a, generateLanProxyPassword());
}

TEST(LanProxyCreds, WriteValidatesTrimsAndStores) {
  MemoryStorage storage;
  const std::pair<std::pair<const char*, std::string>, const char*> bad[] = {
      {{"  ", "pw"}, "ArgumentError: LAN proxy user cannot be empty"},
      {{"u", " "}, "ArgumentError: LAN proxy pass cannot be empty"},
      {{"u", std::string(256, 'p')}, "ArgumentError: LAN proxy pass exceeds 255 UTF-8 bytes"},
  };
  // The expected text includes the exception's type name, so a different exception type fails too.
  // ADD_FAILURE catches a write that accepts the input.
  for (const auto& [input, message] : bad) {
    try {
      test::waitFor(LanProxyCreds::write(input.first, input.second, storage));
      ADD_FAILURE();
    } catch (const AppException& e) {
      EXPECT_EQ(e.toString(), message);
    }
  }
  // Shows that validation comes before storing: a user written ahead of a rejected password would
  // be left here.
  EXPECT_TRUE(storage.entries.empty());
  test::waitFor(LanProxyCreds::write(" alice ", " secret ", storage));
  EXPECT_EQ(test::waitFor(LanProxyCreds::read(storage)), (LanProxyCreds{"alice", "secret"}));
}

TEST(LanProxyCreds, MissingOrUnreadableGivesNone) {
  MemoryStorage storage;
  storage.entries["lan_proxy_user"] = "alice";
  EXPECT_FALSE(test::waitFor(LanProxyCreds::read(storage)));
  // The user stays set, so only the empty password can be the cause of none.
  storage.entries["lan_proxy_pass"] = "";
  EXPECT_FALSE(test::waitFor(LanProxyCreds::read(storage)));
  // The storage now fails instead of answering; read must swallow that, and readOrDefault must
  // still deliver a usable pair.
  storage.failReads = true;
  EXPECT_FALSE(test::waitFor(LanProxyCreds::read(storage)));
  auto fallback = test::waitFor(LanProxyCreds::readOrDefault(storage));
  EXPECT_EQ(fallback.user, "tessoran");
  EXPECT_EQ(fallback.pass.size(), 26u);
}

TEST(LanAddress, VirtualAdapterWordsNeedNoLetterAround) {
  // "Tunnel adapter" contains "tun" followed by a letter, and "Ethernet" lacks the "v" of the
  // listed "vethernet", so both count as physical. Digits, spaces and hyphens do not block a
  // match.
  const std::pair<const char*, bool> names[] = {
      {"vEthernet (WSL)", true}, {"tun0", true},    {"Tunnel adapter", false}, {"docker0", true},
      {"Ethernet", false},       {"wlan0", false},  {"wg-home", true},         {"Hyper-V Switch", true},
  };
  for (const auto& [name, isVirtual] : names) EXPECT_EQ(isVirtualAdapterName(name), isVirtual) << name;
}

TEST(LanAddress, PhysicalBeforeVirtualAndSkipsUnusable) {
  // The virtual adapter is listed first, so a choice by list order alone would fail here.
  EXPECT_EQ(pickLanAddress({{"vEthernet (WSL)", {"172.20.1.1"}}, {"Ethernet", {"192.168.1.20"}}}), "192.168.1.20");
  EXPECT_EQ(pickLanAddress({{"vEthernet (WSL)", {"172.20.1.1"}}}), "172.20.1.1");
  EXPECT_FALSE(pickLanAddress({{"lo", {"127.0.0.1"}}, {"eth0", {"169.254.3.4", "0.0.0.0", "255.255.255.255"}}}));
}

TEST(LanAddress, DetectedAddressIsReachableFromTheLan) {
  // This machine's own interfaces: "lo" comes first and carries "::1" besides 127.0.0.1.
  auto address = test::waitFor(detectLanAddress(Clock::system()));
  if (!address) GTEST_SKIP() << "no network interface besides loopback";
  QHostAddress ip(QString::fromStdString(*address));
  EXPECT_FALSE(ip.isNull()) << *address;
  EXPECT_FALSE(ip.isLoopback()) << *address;
  EXPECT_FALSE(ip.isLinkLocal()) << *address;
}

TEST(DnsServers, RealAddressesOnly) {
  for (const char* ok : {"1.1.1.1", "2001:db8::1", "::1", "0.0.0.0"}) EXPECT_TRUE(isValidDnsServerAddress(ok)) << ok;
  for (const char* bad : {"1.1.1.1:53", "256.1.1.1", "01.2.3.4", "dns.google", ":::", "1:2:3:4:5:6:7:8:9", ""})
    EXPECT_FALSE(isValidDnsServerAddress(bad)) << bad;
  // The padded address passes after trimming and the empty entry is skipped, so the third entry is
  // the first one reported.
  EXPECT_EQ(firstInvalidDnsServer({" 8.8.8.8 ", "", "abc"}), "abc");
}

TEST(PortText, TrimmedDecimalWithinRange) {
  // "12a" yields 12 but leaves text unread, while "-1" parses completely and fails only the range
  // check.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {" 21080 ", 21080}, {"1024", 1024}, {"65535", 65535}, {"1023", std::nullopt},
      {"65536", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsePortText(text), expected) << text;
}

}  // namespace
}  // namespace kq
