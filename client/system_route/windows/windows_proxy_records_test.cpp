// The pure parts of the Windows proxy: records and their JSON form, ownership tests, connection
// blobs, bypass lists, registry value sets and the reg query listing.
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/windows/reg_query_output.h"
#include "client/system_route/windows/registry_value_state.h"
#include "client/system_route/windows/win_inet_proxy_record.h"
#include "client/system_route/windows/windows_proxy_bypass.h"
#include "client/system_route/windows/windows_proxy_ownership.h"
#include "client/system_route/windows/windows_proxy_verify_text.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Each entry takes a different path: a host the default bypass list lacks, a host it already holds
// in other letter case, and a text that is no URL. Only the first adds anything to the list.
const std::vector<std::string> kApiUrls{"https://api.example.net/v1", "https://LOCALHOST:8443", "not a url"};

ConnectionBlob blobWith(std::uint32_t counter, std::uint32_t flags, const std::string& server) {
  ConnectionBlob blob(16, 0);
  blob[0] = 0x46;
  for (int i = 0; i < 4; ++i) {
    // The cast keeps the low eight bits after the shift, so i = 0 stores the least significant
    // byte first. A counter of 4294967295 therefore fills bytes 4-7 with 0xFF.
    blob[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    blob[8 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    blob[12 + i] = static_cast<std::uint8_t>(server.size() >> (8 * i));
  }
  blob.insert(blob.end(), server.begin(), server.end());
  blob.insert(blob.end(), {0x07, 0, 0, 0});  // trailing bytes the blob carries on
  return blob;
}

TEST(WinInetProxyRecord, JsonFormRoundTripsAndRejectsDamagedRecords) {
  const WinInetProxyRecord ras{"Office VPN", 15, "127.0.0.1:21081", "<local>", "http://pac/x.pac"};
  // The text is compared whole, so the member order is part of the stored form; a JSON type that
  // sorts its keys would put "autoUrl" first and fail here.
  EXPECT_EQ(ras.toJson().dump(),
            R"({"connection":"Office VPN","flags":15,"server":"127.0.0.1:21081","bypass":"<local>","autoUrl":"http://pac/x.pac"})");
  EXPECT_EQ(WinInetProxyRecord::fromJson(ras.toJson()), ras);
  // A null connection and a missing one both mean the LAN. An empty name does not, and is refused
  // in the cases below.
  EXPECT_TRUE(WinInetProxyRecord::fromJson(json::parse(R"({"connection":null,"flags":1,"server":"","bypass":"","autoUrl":""})")).isLan());
  EXPECT_TRUE(WinInetProxyRecord::fromJson(json::parse(R"({"flags":1,"server":"","bypass":"","autoUrl":""})")).isLan());

  struct Case {
    const char* json;
    const char* error;
  };
  // A missing member or a wrong type, such as 3.5 for the flags or 7 for the connection, is
  // "Incomplete". A member of the right type with an unusable value is "Invalid": flags of
  // 4294967296 (one past 32 bits) or below zero, an empty connection name, or a text with a NUL
  // inside it.
  const Case cases[] = {
      {R"({"flags":"3","server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot"},
      {R"({"flags":3.5,"server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot"},
      {R"({"flags":3,"server":"","bypass":""})", "Incomplete WinInet proxy snapshot"},
      {R"({"connection":7,"flags":3,"server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot"},
      {R"([1,2])", "Incomplete WinInet proxy snapshot"},
      {R"({"flags":4294967296,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot"},
      {R"({"flags":-1,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot"},
      {R"({"connection":"","flags":3,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot"},
      {R"({"flags":3,"server":"a\u0000b","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Only FormatException is caught, so a parser or type error that leaks out of fromJson fails
    // the test instead of passing as a rejection.
    try {
      WinInetProxyRecord::fromJson(json::parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // The upper bound is inclusive: 2^32 - 1 is still accepted and must not turn negative or be cut
  // short.
  EXPECT_EQ(WinInetProxyRecord::fromJson(json::parse(R"({"flags":4294967295,"server":"","bypass":"","autoUrl":""})")).flags,
            4294967295u);
}

TEST(WinInetProxyRecord, EqualityAndDerivedRecords) {
  const WinInetProxyRecord live{std::nullopt, 15, "LOCALHOST:21081", "a;b", "http://pac"};
  WinInetProxyRecord other = live;
  other.server = "localhost:21081";
  EXPECT_EQ(live, other);  // the server list ignores letter case
  // The bypass list is compared exactly, unlike the server, so "A;b" against "a;b" already makes
  // two records differ.
  other.bypass = "A;b";
  EXPECT_FALSE(live == other);

  const WinInetProxyRecord released = releasedRecord(live);
  // Releasing clears only the proxy bit (2): 15 - 2 = 13. Direct (1) and both automatic bits (4
  // and 8) survive, and so do the bypass list and the PAC URL.
  EXPECT_EQ(released.flags, 13u);
  EXPECT_EQ(released.server, "");
  EXPECT_EQ(released.bypass, "a;b");
  EXPECT_EQ(released.autoUrl, "http://pac");

  const WinInetProxyRecord ras{"VPN", 9, "", "x", "http://pac"};
  // Applying replaces the flags instead of adding to them: 9 (direct and detection) becomes 3
  // (direct and proxy), and the PAC URL is emptied so that no automatic setting competes with the
  // proxy. Only the connection name is carried over.
  EXPECT_EQ(appliedRecord(ras, 21081, "merged"), (WinInetProxyRecord{"VPN", 3, "127.0.0.1:21081", "merged", ""}));
}

TEST(WindowsProxyOwnership, ServerTextsAndRecords) {
  struct Case {
    const char* server;
    bool owned;
  };
  const Case cases[] = {
      {"http=127.0.0.1:21081;https=127.0.0.1:21081", true},
      {"127.0.0.1", false},
      {"LOCALHOST:21080", true},
      {"[::1]:21080", true},
      {"192.168.1.2:21081", false},
      {"127.0.0.1:2108", false},
      {" ftp = socks://localhost:21080 ; ", true},
      {"127.0.0.1:21081x", false},
      {"127.0.0.1:99999", false},
      {"proxy.corp:8080;127.0.0.1:21081", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(proxyServerTargetsOwnedPort(c.server, 21081, 21080), c.owned);
  }
  // The empty entry and "bad:x" drop out without ending the parse, so "[::1]:1" after them is
  // still found and loses its brackets.
  EXPECT_EQ(parseProxyServerEntries("http=Proxy.Corp:80;;bad:x;[::1]:1"),
            (std::vector<std::pair<std::string, int>>{{"proxy.corp", 80}, {"::1", 1}}));

  // The proxy bit decides: an owned server with the proxy off is not ours, and is its own snapshot form.
  const WinInetProxyRecord off{std::nullopt, 1, "127.0.0.1:21081", "", ""};
  EXPECT_FALSE(recordTargetsOwnedPort(off, 21081, 21080));
  EXPECT_EQ(snapshotFormOfRecord(off, 21081, 21080), off);
  const WinInetProxyRecord on{std::nullopt, 3, "127.0.0.1:21081", "", ""};
  // With the proxy bit set the same server counts as ours, so the snapshot form is the released
  // one: flags 3 become 1 and the server is emptied.
  EXPECT_EQ(snapshotFormOfRecord(on, 21081, 21080), releasedRecord(on));
}

TEST(WindowsProxyOwnership, ConnectionBlobs) {
  // The counter starts at its highest value so that moving it on has to wrap.
  const ConnectionBlob owned = blobWith(4294967295u, 3, "127.0.0.1:21081");
  EXPECT_EQ(connectionBlobFlags(owned), 3u);
  EXPECT_EQ(connectionBlobProxyServer(owned), "127.0.0.1:21081");
  EXPECT_TRUE(connectionBlobTargetsOwnedPort(owned, 21081, 21080));
  const auto disabled = connectionBlobWithProxyDisabled(owned);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(connectionBlobFlags(*disabled), 1u);
  EXPECT_EQ((*disabled)[4] | (*disabled)[5] | (*disabled)[6] | (*disabled)[7], 0);  // counter wrapped to 0
  ConnectionBlob expected = owned;
  // Copies just the counter and the flags (bytes 4-11) from the result into the original. The
  // comparison below then fails if the first four bytes, the length, the server text or the
  // trailing bytes were touched.
  std::copy(disabled->begin() + 4, disabled->begin() + 12, expected.begin() + 4);
  EXPECT_EQ(*disabled, expected);  // nothing else changed
  // The server here is not ours, yet the proxy bit is cleared (0x0F to 0x0D). This function looks
  // at the bit alone, so a caller that must spare foreign proxies has to test ownership first.
  EXPECT_EQ(connectionBlobFlags(*connectionBlobWithProxyDisabled(blobWith(1, 0x0F, "x:1"))), 0x0Du);

  struct Case {
    const char* name;
    ConnectionBlob blob;
    bool owned;
    bool changes;
  };
  ConnectionBlob truncated = blobWith(1, 3, "127.0.0.1:21081");
  // Leaves 4 of the 15 server bytes while the length field still says 15. The server can't be
  // read, so the blob is not owned, but its flags are intact and can still be changed.
  truncated.resize(20);
  // Ownership and the ability to change are separate answers, hence two columns. The 12-byte blob
  // has its flag bytes, with the proxy bit set, but ends before the length field and is not
  // changed.
  const Case cases[] = {
      {"12 bytes", ConnectionBlob(12, 0xFF), false, false},
      {"proxy off", blobWith(1, 1, "127.0.0.1:21081"), false, false},
      {"foreign server", blobWith(1, 3, "10.0.0.1:21081"), false, true},
      {"blank server", blobWith(1, 3, "   "), false, true},
      {"length past the end", truncated, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionBlobTargetsOwnedPort(c.blob, 21081, 21080), c.owned);
    EXPECT_EQ(connectionBlobWithProxyDisabled(c.blob).has_value(), c.changes);
  }
}

TEST(WindowsProxyOwnership, LegacyRelease) {
  using R = WindowsLegacyProxyRelease;
  struct Case {
    std::optional<std::int64_t> enable;
    const char* server;
    R expected;
  };
  // An absent or zero ProxyEnable means that our server text is inert and is merely cleared. Only
  // exactly 1 counts as switched on, so 2 is left alone even with our server, as is 1 with a
  // foreign or empty one.
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:21081", R::clearInertOwnedServer},
      {0, "127.0.0.1:21080", R::clearInertOwnedServer},
      {1, "127.0.0.1:21081", R::disableOwned},
      {2, "127.0.0.1:21081", R::leaveForeign},
      {1, "10.0.0.1:3128", R::leaveForeign},
      {1, "", R::leaveForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(classifyLegacyProxyRelease(21081, c.enable, c.server, 21080), c.expected);
  }
}

TEST(WindowsProxyBypass, DefaultListMergeAndStrip) {
  const auto list = defaultProxyBypass(kApiUrls);
  // The sum follows the order of the list: three fixed entries, a group of 16, a group of 20, then
  // the API hosts. That is why index 19 (3 + 16) is the first entry of the second group and the
  // API host comes last, 40 entries in all.
  ASSERT_EQ(list.size(), 3u + 16u + 20u + 1u);  // LOCALHOST is already there; "not a url" is skipped
  EXPECT_EQ(list[0], "<local>");
  EXPECT_EQ(list[2], "127.*");
  EXPECT_EQ(list[19], "10.*");
  EXPECT_EQ(list.back(), "api.example.net");

  struct Norm {
    const char* in;
    const char* out;
  };
  // The port is cut off because entries are matched by host. An entry with no host left, such as
  // ":80", becomes empty, and so does a bare "::1". The tokens in angle brackets pass through
  // unchanged.
  const Norm norms[] = {{"  localhost:8080  ", "localhost"}, {"::1", ""}, {":80", ""},
                        {"<local>", "<local>"},              {"<-loopback>", "<-loopback>"}, {" *.corp ", "*.corp"}};
  for (const Norm& n : norms) EXPECT_EQ(normaliseBypassEntry(n.in), n.out) << n.in;

  // The user's entries stay in front, in their own spelling. The second "localhost" is a duplicate
  // regardless of case, the blank entry is dropped and "intranet:8080" loses its port.
  const std::string merged = mergeProxyBypass("LocalHost;localhost;;intranet:8080", kApiUrls);
  std::string expected = "LocalHost;intranet";
  // "localhost" is left out of the expected tail because the user's "LocalHost" already covers it.
  for (const auto& entry : list)
    if (entry != "localhost") expected += ";" + entry;
  EXPECT_EQ(merged, expected);

  // Stripping ignores letter case too, and folds the repeated "*.corp" into one entry.
  EXPECT_EQ(stripOwnedBypass("*.corp;LOCALHOST;10.*;*.corp", kApiUrls), "*.corp");
  // Merging and then stripping gives the user's list back in its order, as long as none of its
  // entries is also one of ours.
  EXPECT_EQ(stripOwnedBypass(mergeProxyBypass("b.example;a.example", kApiUrls), kApiUrls), "b.example;a.example");
}

TEST(RegistryValueState, RawValuesDwordTextAndRegExeData) {
  EXPECT_EQ((RawRegistryValue{kRegDword, {1, 0, 0, 0}}.asDword()), 1u);
  // A DWORD needs its four bytes; shorter data gives no value instead of a partly filled number.
  EXPECT_FALSE((RawRegistryValue{kRegDword, {1, 0}}.asDword()));
  // A text value without data reads as empty text, whereas a value of a binary type has no text at
  // all.
  EXPECT_EQ((RawRegistryValue{kRegSz, {}}.asText()), "");
  // The two-byte and four-byte UTF-8 characters check the conversion both ways, the second needing
  // a surrogate pair in UTF-16. The closing NUL must not show up in the result.
  EXPECT_EQ((RawRegistryValue{kRegSz, utf8ToUtf16LeWithNul("h\xC3\xA9llo \xF0\x9F\x98\x80")}.asText()),
            "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_FALSE((RawRegistryValue{kRegBinary, {1, 2}}.asText()));

  struct Dword {
    std::optional<std::string_view> text;
    std::optional<std::int64_t> value;
  };
  // Surrounding spaces and either case of the "0x" prefix are accepted, so " 0x1F " gives 31. Text
  // that is not a whole number gives none, which stays distinct from a real 0.
  const Dword dwords[] = {{" 0x1F ", 31}, {"0X0", 0}, {"17", 17}, {"", std::nullopt},
                          {"0xzz", std::nullopt}, {"1.5", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Dword& d : dwords) EXPECT_EQ(parseDwordText(d.text), d.value) << d.text.value_or("<none>");

  EXPECT_EQ(regExeDwordData("REG_DWORD", "0x1f"), "31");
  // Unreadable DWORD text falls back to "0", whereas other types keep their text even when it
  // looks like a hex number.
  EXPECT_EQ(regExeDwordData("REG_DWORD", "0xzz"), "0");
  EXPECT_EQ(regExeDwordData("REG_DWORD", "5"), "5");
  EXPECT_EQ(regExeDwordData("REG_SZ", "0x1"), "0x1");
}

TEST(RegistryValueState, ValueSetOperations) {
  const json absent = absentRegistryValue();
  // DWORDs are compared by value, so hex and decimal spellings agree; texts are compared exactly,
  // including letter case.
  EXPECT_TRUE(registryValueEquals(registryValue("REG_DWORD", "0x1"), registryValue("REG_DWORD", "1")));
  EXPECT_FALSE(registryValueEquals(registryValue("REG_DWORD", "1"), registryValue("REG_SZ", "1")));
  EXPECT_FALSE(registryValueEquals(registryValue("REG_SZ", "A"), registryValue("REG_SZ", "a")));
  // Two absent values are equal whatever type either still carries, but something that is not an
  // object is not equal to absent.
  EXPECT_TRUE(registryValueEquals(absent, json{{"exists", false}, {"type", "REG_SZ"}}));
  EXPECT_FALSE(registryValueEquals(absent, json("text")));

  // Expected flags are 9: direct (1) plus detection (8). The proxy bit stays off because the
  // server is empty, and the PAC bit because AutoConfigURL is malformed and so counts as absent.
  const json values{{"ProxyEnable", registryValue("REG_DWORD", "0x1")},
                    {"ProxyServer", registryValue("REG_SZ", "")},
                    {"ProxyOverride", registryValue("REG_SZ", " a;b ")},
                    {"AutoConfigURL", "not an object"},
                    {"AutoDetect", registryValue("REG_DWORD", "0x1")}};
  EXPECT_EQ(registryValueEntry(values, "AutoConfigURL"), absent);
  EXPECT_EQ(registryValueText(values, "ProxyOverride"), "a;b");
  // ProxyEnable 1 with an empty server is not a proxy.
  EXPECT_EQ(recordFromRegistryValues(values), (WinInetProxyRecord{std::nullopt, 9, "", "a;b", ""}));

  const WinInetProxyRecord pac{std::nullopt, 7, "h:1", "x", "http://pac"};
  // Flags 7 (direct, proxy and PAC) must survive the trip through the registry values.
  EXPECT_EQ(recordFromRegistryValues(registryImageOfRecord(pac)), pac);
  // The URL is written only when the PAC bit is set; with flags 1 it is dropped.
  EXPECT_EQ(registryImageOfRecord(WinInetProxyRecord{std::nullopt, 1, "", "", "ignored"})["AutoConfigURL"], absent);
}

TEST(RegistryValueState, SanitisedSnapshotNeverGivesOurProxyBack) {
  const std::string ours = mergeProxyBypass("*.corp", kApiUrls);
  const json owned{{"ProxyEnable", registryValue("REG_DWORD", "0x1")},
                   {"ProxyServer", registryValue("REG_SZ", "http=127.0.0.1:21081")},
                   {"ProxyOverride", registryValue("REG_SZ", ours)},
                   {"AutoConfigURL", absentRegistryValue()},
                   {"AutoDetect", registryValue("REG_DWORD", "0x0")}};
  const json clean = sanitiseWindowsSnapshot(owned, 21081, kApiUrls, 21080);
  EXPECT_EQ(clean["ProxyEnable"], registryValue("REG_DWORD", "0"));
  EXPECT_EQ(clean["ProxyServer"], absentRegistryValue());
  EXPECT_EQ(clean["ProxyOverride"], registryValue("REG_SZ", "*.corp"));
  EXPECT_EQ(clean["AutoDetect"], owned["AutoDetect"]);

  // With a foreign server the snapshot comes back whole, even though its bypass list still holds
  // our entries.
  json foreign = owned;
  foreign["ProxyServer"] = registryValue("REG_SZ", "10.0.0.1:8080");
  EXPECT_EQ(sanitiseWindowsSnapshot(foreign, 21081, kApiUrls, 21080), foreign);
  // A snapshot that is not an object passes through unchanged instead of throwing.
  EXPECT_EQ(sanitiseWindowsSnapshot(json::array(), 21081, kApiUrls, 21080), json::array());
}

TEST(RegistryValueState, SnapshotConnectionRecords) {
  const WinInetProxyRecord lan{std::nullopt, 1, "", "", ""};
  const WinInetProxyRecord vpn{"VPN", 3, "h:1", "", ""};
  EXPECT_EQ(snapshotConnectionRecords(json{{"connections", json::array({lan.toJson(), vpn.toJson()})}}),
            (std::vector<WinInetProxyRecord>{lan, vpn}));
  // One damaged record fails the whole list; the good LAN record before it is not returned alone.
  EXPECT_THROW(snapshotConnectionRecords(json{{"connections", json::array({lan.toJson(), json::object()})}}),
               FormatException);
  // An older snapshot without connections: the LAN from its legacy values.
  const json legacy{{"ProxyEnable", registryValue("REG_DWORD", "0x1")}, {"ProxyServer", registryValue("REG_SZ", "h:1")}};
  EXPECT_EQ(snapshotConnectionRecords(legacy), (std::vector<WinInetProxyRecord>{{std::nullopt, 3, "h:1", "", ""}}));
}

TEST(RegQueryOutput, FindsTheNamedValue) {
  const std::string output =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
      "    ProxyEnableX    REG_DWORD    0x7\r\n"
      "    ProxyEnable    REG_DWORD    0x1\r\n"
      "    ProxyServer    REG_SZ    127.0.0.1:21081\r\n"
      "    ProxyOverride    REG_SZ    a b     c\r\n"
      "    AutoConfigURL    REG_SZ\r\n"
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections\r\n";
  struct Case {
    const char* name;
    json expected;
  };
  // ProxyEnableX stands before ProxyEnable in the listing, so matching by prefix would give 0x7.
  // Names match without regard to letter case, and an empty name matches nothing.
  const Case cases[] = {
      {"ProxyEnable", registryValue("REG_DWORD", "0x1")},
      {"proxyserver", registryValue("REG_SZ", "127.0.0.1:21081")},
      {"ProxyOverride", registryValue("REG_SZ", "a b  c")},
      {"AutoConfigURL", absentRegistryValue()},  // no data column
      {"AutoDetect", absentRegistryValue()},
      {"", absentRegistryValue()},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRegQueryValue(output, c.name), c.expected) << c.name;
  EXPECT_EQ(parseRegQueryValue("", "ProxyEnable"), absentRegistryValue());
}

TEST(WindowsProxyVerifyText, MismatchFailure) {
  // Without a mismatch the write failure is dropped: settings that read back as wanted are not
  // turned into an error.
  EXPECT_EQ(prependWriteFailure({}, "x"), std::vector<std::string>{});
  EXPECT_EQ(prependWriteFailure({"a"}, std::nullopt), std::vector<std::string>{"a"});
  EXPECT_EQ(prependWriteFailure({"a"}, "boom"),
            (std::vector<std::string>{"WinInet per-connection write failed (boom)", "a"}));
  EXPECT_NO_THROW(raiseVerifyMismatch({}));
  try {
    raiseVerifyMismatch({"ProxyEnable=0 (expected 1)", "b"});
    ADD_FAILURE();
  } catch (const StateError& e) {
    // Compares the complete text, because users see it; the descriptions are joined with "; ".
    EXPECT_EQ(e.message(),
              "Windows proxy verify mismatch after apply: ProxyEnable=0 (expected 1); b. The proxy registry was written "
              "but did not read back as applied, so traffic is probably NOT going through the proxy. Point your "
              "browser at the local proxy port manually, or switch to TUN/Global mode.");
  }
}

}  // namespace
}  // namespace kq
