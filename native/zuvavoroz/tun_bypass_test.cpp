/*
 * Checks which entries of a bypass list survive next to a device with one IPv4 and one IPv6
 * network, in what canonical form, and which lists are refused outright.
 */
#include "native/zuvavoroz/tun_bypass.h"

#include <gtest/gtest.h>

namespace zuv {
namespace {

const std::vector<std::string> kDevice = {"198.18.0.1/30", "fdd7:3970:7397::1/126"};

TEST(TunBypass, EntriesAreCanonicalAndThoseADirectRouteWouldBreakAreDropped) {
  struct Case {
    const char* list;
    BypassSet expected;
  };
  const Case cases[] = {
      {R"(["203.0.113.7","203.0.113.7/32","2001:db8::1"])", {{false, "203.0.113.7/32"}, {true, "2001:db8::1/128"}}},
      // Host bits are cleared, so one block is one route.
      {R"(["198.51.100.77/24","2001:db8:1:2::5/64"])", {{false, "198.51.100.0/24"}, {true, "2001:db8:1:2::/64"}}},
      {R"(["127.0.0.1","127.1.2.3/8","169.254.0.9","::1","fe80::1","0.0.0.0","::"])", {}},
      // The device's own network, anything inside it, and anything that holds it.
      {R"(["198.18.0.1","198.18.0.2/31","198.18.0.0/16","0.0.0.0/0"])", {}},
      {R"(["fdd7:3970:7397::2","fdd7:3970:7397::/127","fdd7::/16","::/0","fdd7:3970:7397::4"])",
       {{true, "fdd7:3970:7397::4/128"}}},
      {R"([])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBypassList(c.list, kDevice), c.expected) << c.list;
}

TEST(TunBypass, AnythingButAListOfAddressTextsIsRefused) {
  for (const char* list : {R"({"a":"10.0.0.1"})", R"("10.0.0.1")", R"(["10.0.0.1",1])", R"([null])", R"(["10.0.0.256"])",
                           R"(["10.0.0.1/33"])", R"(["2001:db8::/129"])", R"(["10.0.0.1/"])", R"(["10.0.0.1/-1"])",
                           R"(["example.com"])", "not json"}) {
    EXPECT_THROW(parseBypassList(list, kDevice), BypassError) << list;
  }
}

}  // namespace
}  // namespace zuv
