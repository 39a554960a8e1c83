/*
 * Compares redacted texts with exact expected strings, so both the markers and the order of the
 * passes are fixed here. The further tests cover a caller's host label, the text of an exception
 * and the IPv6 check by itself.
 */
#include "client/telemetry/log_redactor.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

TEST(LogRedactor, MasksSecretsAddressesHostsAndHomePaths) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Each expected text is the result of the whole sequence. Several rows, such as the bearer
  // header and the ports, change if two passes swap places.
  const Row rows[] = {
      {"GET https://panel.example.com/api?token=abc failed (x)", "GET <url-redacted> failed (x)"},
      {"sent Bearer eyJhbGci.OiJI-UzI1= again", "sent Bearer <redacted> again"},
      {"Authorization: Bearer eyJhbGci", "Authorization: <redacted> <redacted>"},  // the header's value too
      // The key/value pass after the query pass takes the rest of the query along.
      {"retry with token=s3cr3t&page=2", "retry with token=<redacted>"},
      {R"({"password": "hunter2", "n": 1})", R"({"password": "<redacted>", "n": 1})"},
      {"refresh_credential rcr_x key=abcdef", "refresh_credential rcr_x key=<redacted>"},
      {"mail ada@mail.example.org now", "mail <email-redacted> now"},
      {"connect 10.1.2.3:443 refused", "connect <ip-redacted>:<port> refused"},
      {"connect [2001:db8::7]:8443 refused", "connect [<ip-redacted>]:<port> refused"},
      {"via fe80::1%eth0 at 12:30:45 a:b:c", "via <ip-redacted> at 12:30:45 a:b:c"},
      {"1.2.3 and 1.2.3.4 and 999.999.999.999", "1.2.3 and <ip-redacted> and <ip-redacted>"},
      {"host api.panel.com down", "host <host>.com down"},
      {"host a.b.shop.co.uk:8443 down", "host <host>.co.uk:<port> down"},
      {"notes.txt config.json kindelvar.dev", "notes.txt config.json <host>.dev"},
      {"C:\\Users\\someone\\AppData", "C:\\Users\\<user>\\AppData"},
      {"/home/someone/.config", "/home/<user>/.config"},
      {"address=10.0.0.1, port=443", "address=<ip-redacted>, port=<port>"},
      {"Key registration failed: 500", "Key registration failed: 500"},
  };
  for (const Row& row : rows) EXPECT_EQ(LogRedactor::redact(row.in), row.out) << row.in;
}

TEST(LogRedactor, AHostLabelStandsForItsHost) {
  const LogRedactor::HostLabel label = [](const std::string& host) -> std::optional<std::string> {
    // The label mw#1 has the form the port pattern knows, so the port after it is masked too. The
    // second host gets no label and falls back to the generic marker.
    if (host == "relay.tessoran.example") return "mw#1";
    return std::nullopt;
  };
  EXPECT_EQ(LogRedactor::redact("relay.tessoran.example:8443 and other.tessoran.example", label),
            "mw#1:<port> and <host>.example");
}

TEST(LogRedactor, RedactsTheTextOfAFailure) {
  // The type name in the expected text comes from the failure's text form, and the address is
  // masked after that text is made.
  const auto failure = std::make_exception_ptr(StateError("no route to 192.168.0.9"));
  EXPECT_EQ(LogRedactor::redact(failure), "StateError: no route to <ip-redacted>");
}

TEST(LogRedactor, Ipv6LiteralTable) {
  for (const char* good : {"::", "::1", "fe80::1", "2001:db8:0:0:0:0:0:1", "::ffff:10.0.0.1", "1:2:3:4:5:6:7::"})
    EXPECT_TRUE(isIpv6Literal(good)) << good;
  // In order: too few groups, nine groups, two gaps, a five-digit group, an IPv4 part above 255,
  // and an empty text.
  for (const char* bad : {"12:30:45", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "::ffff:10.0.0.256", ""})
    EXPECT_FALSE(isIpv6Literal(bad)) << bad;
}

}  // namespace
}  // namespace kq
