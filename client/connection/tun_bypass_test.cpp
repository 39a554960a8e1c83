/*
 * Exercises the bypass helpers with literal inputs and expected results, and reads the log where
 * entries are dropped or errors reported. Tests that count log lines create their LogCapture
 * before the call, so that the lines it writes are caught. Table rows print their input on
 * failure, which tells one bad row from the rest.
 */
#include "client/connection/tun_bypass.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using Strings = std::vector<std::string>;

TEST(TunBypassTest, AddressesAndBlocksAreToldFromEverythingElse) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", true},         {"[2001:db8::1]", true},     {" 1.2.3.4 ", true},       {"::1/128", true},
      {"2001:db8::/32", true},      {"::", true},                {"::ffff:1.2.3.4", true},  {"1:2:3:4:5:6:7:8", true},
      {"[2001:db8::1]/64", true},   {"0.0.0.0/0", true},         {"10.0.0.0/33", false},    {"::1/129", false},
      {"1.2.3.4/8/9", false},       {"1.2.3.4/", false},         {"/8", false},             {"1.2.3.4/+8", false},
      {"256.1.1.1", false},         {"1.2.3", false},            {"01.2.3.4", false},       {"localhost", false},
      {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false},          {"12345::", false},        {"", false},
      {"[1.2.3.4", false},          {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAddressOrCidr(c.text), c.accepted) << c.text;
}

TEST(TunBypassTest, FakeIpAddressesAndNonAddressesArePrunedAndLoggedOnceEach) {
  test::LogCapture log;
  const Strings kept = pruneFakeIpBypass(
      {"198.18.0.1", " 198.19.255.255 ", "198.20.0.1", "198.18.0.0/15", "", "gateway", "198.18.0.1", "[198.18.0.9]",
       "[2001:db8::1]", "10.0.0.0/8", "gateway"},
      "node");
  EXPECT_EQ(kept, (Strings{"198.20.0.1", "198.18.0.0/15", "[2001:db8::1]", "10.0.0.0/8"}));
  EXPECT_EQ(log.count("[MirdCore] Dropped fake-IP bypass entries from node: 198.18.0.1, 198.19.255.255, [198.18.0.9] "
                      "(range=198.18.0.0/15)"),
            1u);
  EXPECT_EQ(log.count("[MirdCore] Dropped non-address bypass entries from node: gateway"), 1u);
}

TEST(TunBypassTest, CleanEntriesPassWithoutALogLine) {
  test::LogCapture log;
  EXPECT_EQ(pruneFakeIpBypass({"1.1.1.1"}, "dns"), (Strings{"1.1.1.1"}));
  // Both kinds of drop line contain this word, so a zero count rules out either.
  EXPECT_EQ(log.count("Dropped"), 0u);
}

TEST(TunBypassTest, DnsServerAddressesComeFromLiteralsAndUriHostsOnly) {
  struct Case {
    std::string server;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"tls://9.9.9.9:853", "9.9.9.9"},
      {"8.8.4.4", "8.8.4.4"},
      {" [2001:4860:4860::8888] ", "2001:4860:4860::8888"},
      {"https://[2606:4700::1111]:443/dns-query", "2606:4700::1111"},
      {"9.9.9.9:53", "9.9.9.9"},  // read as dns://9.9.9.9:53
      {"https://user@1.0.0.1/dns-query", "1.0.0.1"},
      {"dns.google", std::nullopt},
      {"tls://dns.quad9.net:853", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsServerAddress(c.server), c.address) << c.server;
}

TEST(TunBypassTest, DnsBypassStartsWithThePublicResolversAndAddsUsableServers) {
  test::LogCapture log;
  const Strings ips =
      dnsBypassIps({"tls://9.9.9.9:853", "dns.example", "198.18.0.53", "8.8.8.8"}, {"114.114.114.114", "9.9.9.9"});
  const Strings expected{"223.5.5.5",    "223.6.6.6", "119.29.29.29", "182.254.116.116", "180.76.76.76", "120.53.53.53",
                         "1.1.1.1",      "1.0.0.1",   "8.8.8.8",      "8.8.4.4",         "9.9.9.9",      "114.114.114.114"};
  EXPECT_EQ(ips, expected);
  EXPECT_EQ(log.count("[MirdCore] Native desktop TUN DNS bypass IPs: 223.5.5.5, 223.6.6.6,"), 1u);
}

TEST(TunBypassTest, MergeKeepsThePreviousEntriesOnlyWhenAsked) {
  const BypassSet previous{"1.1.1.1", "2.2.2.2"};
  const BypassSet fresh{"2.2.2.2", "3.3.3.3"};
  EXPECT_EQ(mergeBypassSet(previous, true, fresh), fresh);
  EXPECT_EQ(mergeBypassSet(previous, false, fresh), (BypassSet{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(mergeBypassSet(previous, true, fresh, true), (BypassSet{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
}

TEST(TunBypassTest, InPlaceAdditionsAreTheNewNodeAddressesOnly) {
  EXPECT_FALSE(tunInPlaceBypassAdditions(std::nullopt, {"1.2.3.4"}));
  EXPECT_FALSE(tunInPlaceBypassAdditions(BypassSet{"1.1.1.1"}, {" ", ""}));
  const auto bypass = tunInPlaceBypassAdditions(BypassSet{"1.1.1.1", "5.5.5.5"}, {" 5.5.5.5", "6.6.6.6 ", "6.6.6.6"});
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->additions, (BypassSet{"6.6.6.6"}));
  EXPECT_EQ(bypass->combined, (BypassSet{"1.1.1.1", "5.5.5.5", "6.6.6.6"}));
}

TEST(TunBypassTest, BlankValuesAreNullOrEmptyOnceTrimmed) {
  EXPECT_TRUE(isBlankValue(nullptr));
  EXPECT_TRUE(isBlankValue(" \t"));
  EXPECT_TRUE(isBlankValue(""));
  EXPECT_FALSE(isBlankValue("sni.example"));
  // Zero and false have a text form that is not empty, so they count as set values.
  EXPECT_FALSE(isBlankValue(0));
  EXPECT_FALSE(isBlankValue(false));
}

TEST(TunBypassTest, StepErrorsAreLoggedWithTheErrorType) {
  test::LogCapture log;
  // make_exception_ptr wraps the error without a throw, giving the loggers what a catch block
  // would pass them.
  logBypassStepError("MiddlewareManager", "node-IP resolve", std::make_exception_ptr(StateError("x")));
  logTunInPlaceBypassError("update", std::make_exception_ptr(std::runtime_error("y")));
  EXPECT_EQ(log.count("[MirdCore] Bypass reconcile (MiddlewareManager): node-IP resolve threw StateError"), 1u);
  EXPECT_EQ(log.count("[MirdCore] TUN in-place bypass update threw std::runtime_error"), 1u);
}

}  // namespace
}  // namespace kq
