/*
 * Checks how the API transport texts are read, from bundle through signed document to payload,
 * together with the host and address normalizers. The rule table starts from validPayload(), which
 * meets every rule, changes it through a small closure and sends the dumped text through parse(),
 * so a failure points at the change. Payloads are built afresh for each case, so no case sees
 * another's edits. The hint cases go through hintsOf(), which pairs hints with entries because a
 * hint counts only for an entry's host. The last test runs the whole chain on a bundle taken from
 * a test panel.
 */
#include "client/net/api_transport_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Hints = std::map<std::string, std::vector<std::string>>;

// Not the build's airport: the parse must check against the airport it is given.
constexpr const char* kAirport = "AIRPORT_0123456789AB";

// Counts 1, 2, 3 and so on, so the bytes all differ at the sizes used here (up to 64); a dropped,
// shifted or swapped byte then shows in a comparison, which a constant fill would hide.
std::vector<std::uint8_t> bytesCounting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// Base64 of 32 bytes is 44 characters ending in one "=", so 43 are left. For 31 bytes two "=" go
// and 42 characters stay; 33 bytes need no padding and keep all 44.
std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

const std::string kRealityKey = unpadded(base64UrlEncode(bytesCounting(32)));

// The keys stand in another order than toMap() writes them, with "port" after "short_id", so
// reading must go by name. The address is a parameter because the hint cases need entries for
// particular hosts.
json validEntry(const std::string& address = "relay.example.com") {
  return {{"address", address},       {"server_name", "www.example.com"}, {"public_key", kRealityKey},
          {"short_id", "0123abcd"},   {"port", 443},                      {"fingerprint", "chrome"}};
}

// The document is enabled, so origins, entries and platforms each need at least one item; a case
// that empties one of them must also set "enabled" to false to be accepted.
json validPayload() {
  return {{"schema", "api-transport@1"},
          {"scope", kAirport},
          {"revision", 7},
          {"expires_at", 1900000000},
          {"enabled", true},
          {"origins", {"https://api.example.com"}},
          {"entries", json::array({validEntry()})},
          {"platforms", {"linux", "windows"}}};
}

// dump() keeps the difference between 443 and 443.0, which the integer rows rely on. It throws on
// invalid UTF-8, so a changed payload must hold valid UTF-8 to reach the parser at all.
std::shared_ptr<const ApiTransportDocument> parse(const json& payload) {
  return ApiTransportDocument::parse(payload.dump(), kAirport);
}

// Pads the payload with an unknown key to exactly `bytes` UTF-8 bytes; two-byte characters, so a
// limit counted in characters would let the text through.
std::function<void(json&)> paddedTo(std::size_t bytes) {
  return [bytes](json& p) {
    // The key goes in empty first, so that its name, quotes and comma are already counted when the
    // missing bytes are worked out.
    p["padding"] = "";
    // Unsigned, so `bytes` must not be below the size of the payload so far. With 5 bytes missing,
    // the fill is two two-byte characters and one "a"; dump() writes those characters unescaped,
    // so the total comes out exact.
    const std::size_t missing = bytes - p.dump().size();
    std::string fill;
    for (std::size_t i = 0; i < missing / 2; ++i) fill += "\xC3\xA9";
    if (missing % 2) fill += "a";
    p["padding"] = fill;
  };
}

// The closure holds its own copy of the value but only the pointer to the key, so the key should
// be a string literal. A key the payload lacks is added, which is how the unknown "comment" gets
// in.
std::function<void(json&)> set(const char* key, json value) {
  return [key, value](json& p) { p[key] = value; };
}
std::function<void(json&)> erase(const char* key) {
  return [key](json& p) { p.erase(key); };
}
std::function<void(json&)> setEntry(const char* key, json value) {
  return [key, value](json& p) { p["entries"][0][key] = value; };
}
// A field that is gone must fail with its own name as the message, just as a bad value in it does.
std::function<void(json&)> eraseEntry(const char* key) {
  return [key](json& p) { p["entries"][0].erase(key); };
}
// Starts from an empty list, so the result has exactly n items and none of the valid payload's.
// The copies are equal, yet 16 origins or 8 entries pass: repeats count towards the limit but are
// not refused.
std::function<void(json&)> repeated(const char* key, json item, std::size_t n) {
  return [key, item, n](json& p) { p[key] = json::array(); for (std::size_t i = 0; i < n; ++i) p[key].push_back(item); };
}
std::function<void(json&)> origin(const char* text) { return set("origins", json::array({text})); }

// Limits are tested from both sides: 65536 bytes pass and 65537 fail, 16 origins pass and 17 fail,
// an address of 253 characters passes and one of 254 fails. The server name has two messages: a
// slash gives "server_name", while a port gets past that check and gives "sni".
TEST(ApiTransportDocument, ParseAppliesEveryRuleWithItsMessage) {
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    const char* message;  // empty: accepted
  } rows[] = {
      {"valid payload", [](json&) {}, ""},
      {"unknown keys", set("comment", "ignored"), ""},
      {"exactly 65536 bytes", paddedTo(65536), ""},
      {"65537 bytes", paddedTo(65537), "config_size"},
      {"not an object", [](json& p) { p = json::array({1}); }, "config_identity"},
      {"other schema", set("schema", "api-transport@2"), "config_identity"},
      {"no schema", erase("schema"), "config_identity"},
      {"other airport", set("scope", "AIRPORT_0123456789AC"), "config_identity"},
      {"airport in lower case", set("scope", "airport_0123456789ab"), "config_identity"},
      {"revision 0", set("revision", 0), "config_identity"},
      {"revision 1.0", set("revision", 1.0), "config_identity"},
      {"revision as text", set("revision", "7"), "config_identity"},
      {"revision beyond 64 bits", set("revision", 18446744073709551615u), "config_identity"},
      {"expires_at 0", set("expires_at", 0), "config_identity"},
      {"no expires_at", erase("expires_at"), "config_identity"},
      {"no enabled", erase("enabled"), "config_identity"},
      {"enabled as text", set("enabled", "true"), "config_identity"},
      {"origins not a list", set("origins", "https://api.example.com"), "origins"},
      {"17 origins", repeated("origins", "https://api.example.com", 17), "origins"},
      {"16 origins", repeated("origins", "https://api.example.com", 16), ""},
      {"origin with a path", origin("https://api.example.com/api"), "origin"},
      {"origin with a query", origin("https://api.example.com/?a=1"), "origin"},
      {"origin with an empty query", origin("https://api.example.com?"), "origin"},
      {"origin with a fragment", origin("https://api.example.com#top"), "origin"},
      {"origin with user info", origin("https://user@api.example.com"), "origin"},
      {"origin with a backslash", origin("https://api.example.com\\"), "origin"},
      {"origin with a blank", origin("https://api.example.com /"), "origin"},
      {"origin with a no-break space", origin("https://api.example.com\xC2\xA0"), "origin"},
      {"plain HTTP origin", origin("http://api.example.com"), "origin"},
      {"origin without host", origin("https:///"), "origin"},
      {"origin not a text", set("origins", json::array({443})), "origin"},
      {"entries not a list", set("entries", validEntry()), "entries"},
      {"9 entries", repeated("entries", validEntry(), 9), "entries"},
      {"8 entries", repeated("entries", validEntry(), 8), ""},
      {"entry not an object", set("entries", json::array({"relay.example.com"})), "entry"},
      {"no address", eraseEntry("address"), "address"},
      {"empty address", setEntry("address", ""), "address"},
      {"address of 254 characters", setEntry("address", std::string(254, 'a')), "address"},
      {"address of 253 characters", setEntry("address", std::string(253, 'a')), ""},
      {"IPv6 address", setEntry("address", "2001:db8::1"), ""},
      {"address with a blank", setEntry("address", "relay example"), "address"},
      {"server name with a slash", setEntry("server_name", "www.example.com/"), "server_name"},
      {"server name with a port", setEntry("server_name", "www.example.com:443"), "sni"},
      {"public key with padding", setEntry("public_key", base64UrlEncode(bytesCounting(32))), "public_key"},
      {"public key in the standard alphabet", setEntry("public_key", "+" + kRealityKey.substr(1)), "public_key"},
      {"public key of 31 bytes", setEntry("public_key", unpadded(base64UrlEncode(bytesCounting(31)))), "public_key"},
      {"public key of 33 bytes", setEntry("public_key", unpadded(base64UrlEncode(bytesCounting(33)))), "public_key"},
      {"public key of 65 characters", setEntry("public_key", std::string(65, 'A')), "public_key"},
      {"short id of odd length", setEntry("short_id", "0123a"), "short_id"},
      {"short id not hex", setEntry("short_id", "01zz"), "short_id"},
      {"short id of 18 digits", setEntry("short_id", "0123456789abcdef01"), "short_id"},
      {"short id of 16 digits", setEntry("short_id", "0123456789ABCDEF"), ""},
      {"empty short id", setEntry("short_id", ""), "short_id"},
      {"port 0", setEntry("port", 0), "port"},
      {"port 65536", setEntry("port", 65536), "port"},
      {"port 65535", setEntry("port", 65535), ""},
      {"port 443.0", setEntry("port", 443.0), "port"},
      {"port as text", setEntry("port", "443"), "port"},
      {"fingerprint of 33 characters", setEntry("fingerprint", std::string(33, 'f')), "fingerprint"},
      {"no fingerprint", eraseEntry("fingerprint"), "fingerprint"},
      {"platforms not a list", set("platforms", "linux"), "platforms"},
      {"9 platforms", repeated("platforms", "linux", 9), "platforms"},
      {"platform not a text", set("platforms", json::array({"linux", 1})), "platform"},
      {"enabled without entries", set("entries", json::array()), "empty_enabled_config"},
      {"enabled without origins", set("origins", json::array()), "empty_enabled_config"},
      {"enabled without platforms", set("platforms", json::array()), "empty_enabled_config"},
      {"disabled with empty lists",
       [](json& p) {
         // Empty lists are an error only in an enabled document: the lists that give
         // "empty_enabled_config" one at a time in the rows above pass here all together.
         p["enabled"] = false;
         p["entries"] = p["origins"] = p["platforms"] = json::array();
       },
       ""},
      // The checks run in a fixed order: identity, origins, entries (field by field), platforms.
      {"bad origin before bad entry",
       [](json& p) {
         // Both values are wrong, the origin for its plain HTTP and the entry for being a text.
         // The message must name the origin.
         p["origins"] = {"http://api.example.com"};
         p["entries"] = {"relay"};
       },
       "origin"},
      {"bad entry before bad platform",
       [](json& p) {
         // Port 0 and a platform that is a number: the entry's fault must come out first.
         p["entries"][0]["port"] = 0;
         p["platforms"] = {1};
       },
       "port"},
      {"address before port",
       [](json& p) {
         // Within one entry the address is checked before the port, so "port" must not come out
         // although port 0 is refused as well.
         p["entries"][0]["address"] = "";
         p["entries"][0]["port"] = 0;
       },
       "address"},
      {"bad revision before bad origins",
       [](json& p) {
         // Revision 0 belongs to the identity check, which must end the parse before the origins
         // are found not to be a list.
         p["revision"] = 0;
         p["origins"] = "x";
       },
       "config_identity"},
  };
  for (const auto& row : rows) {
    json payload = validPayload();
    row.change(payload);
    // Stays empty when parse() returns, which matches the empty message of an accepted row. Only
    // FormatException is caught, so another exception type fails the test instead of being
    // compared with a rule's message.
    std::string message;
    try {
      parse(payload);
    } catch (const FormatException& e) {
      message = e.message();
    }
    EXPECT_EQ(message, row.message) << row.name;
  }
}

TEST(ApiTransportDocument, TextThatIsNotJsonGivesTheReadersFormatError) {
  // Calls the class directly, since the helper dumps a JSON value and so cannot produce broken
  // text. This text breaks off after a colon; the next one is empty.
  EXPECT_THROW(ApiTransportDocument::parse("{\"schema\":", kAirport), FormatException);
  EXPECT_THROW(ApiTransportDocument::parse("", kAirport), FormatException);
}

TEST(ApiTransportDocument, ParsedDocumentKeepsTheValuesInDocumentOrder) {
  json payload = validPayload();
  // The first origin loses its upper case, the default port 443 and the slash. The second keeps
  // its port, and the third keeps port and IPv6 brackets but loses the slash.
  payload["origins"] = {"HTTPS://API.Example.COM:443/", "https://api2.example.com:8443", "https://[::1]:8443/"};
  // Keys in another order than the entry map's, and a second entry after it.
  payload["entries"] = {{{"fingerprint", "chrome"},
                         {"port", 8443},
                         {"short_id", "ab"},
                         {"public_key", kRealityKey},
                         {"server_name", "www.example.com"},
                         {"address", "Relay.Example.com"}},
                        validEntry("192.0.2.10")};
  const auto doc = parse(payload);

  EXPECT_EQ(doc->scope(), kAirport);
  EXPECT_EQ(doc->revision(), 7);
  EXPECT_EQ(doc->expiresAt(), 1900000000);
  EXPECT_TRUE(doc->enabled());
  EXPECT_EQ(doc->origins(),
            (std::vector<std::string>{"https://api.example.com", "https://api2.example.com:8443", "https://[::1]:8443"}));
  EXPECT_EQ(doc->platforms(), (std::vector<std::string>{"linux", "windows"}));
  // A wrong count has to end the test here, before the indexing below reads past the list.
  ASSERT_EQ(doc->entries().size(), 2u);
  EXPECT_EQ(doc->entries()[1].address, "192.0.2.10");
  const auto& first = doc->entries()[0];
  // The key follows the order of toMap(), not of the document, and writes the port as a number.
  // The address keeps its capitals: normalizing serves comparison and does not change the stored
  // entry.
  EXPECT_EQ(first.key(), "{\"address\":\"Relay.Example.com\",\"port\":8443,\"server_name\":\"www.example.com\","
                         "\"public_key\":\"" + kRealityKey + "\",\"short_id\":\"ab\",\"fingerprint\":\"chrome\"}");
  EXPECT_EQ(first.toMap()["port"], 8443);
  EXPECT_TRUE(doc->addressHints().empty());
}

TEST(ApiTransportDocument, OnlyTheBooleanFalseForbidsHttpsFallback) {
  const struct {
    json value;
    bool allowed;
  } rows[] = {{nullptr, true}, {true, true}, {false, false}, {"false", true}, {0, true}};
  for (const auto& row : rows) {
    json payload = validPayload();
    // A null row leaves the key out altogether, so it tests the default and not a JSON null.
    if (!row.value.is_null()) payload["https_fallback"] = row.value;
    EXPECT_EQ(parse(payload)->httpsFallback(), row.allowed) << row.value.dump();
  }
}

TEST(ApiTransportDocument, IsCurrentComparesWholeSecondsWithTheExpiry) {
  const auto doc = parse(validPayload());
  const std::chrono::system_clock::time_point expiry{std::chrono::seconds(1900000000)};
  // One microsecond before the expiry truncates to second 1899999999, which is still below
  // 1900000000. At the expiry itself the two are equal, and equal already counts as expired.
  EXPECT_TRUE(doc->isCurrent(expiry - std::chrono::microseconds(1)));
  EXPECT_FALSE(doc->isCurrent(expiry));
  EXPECT_FALSE(doc->isCurrent(expiry + std::chrono::seconds(1)));
}

json hint(json hosts, json ips) { return {{"hosts", std::move(hosts)}, {"ips", std::move(ips)}}; }

// The default entry "RELAY-B.example." is compared as "relay-b.example", so a hint must use that
// spelling to match it. An empty result means that no hint applied; a failed parse comes out as an
// exception.
Hints hintsOf(const json& hints,
              json entries = json::array({validEntry("relay-a.example"), validEntry("RELAY-B.example.")})) {
  json payload = validPayload();
  payload["entries"] = std::move(entries);
  payload["address_hints"] = hints;
  return parse(payload)->addressHints();
}

TEST(ApiTransportDocument, AddressHintsApplyToEntryHostsAndSkipWhatIsMalformed) {
  json manyHosts = json::array();
  for (int i = 0; i < 17; ++i) manyHosts.push_back("relay-b.example");
  json tenAddresses = json::array();
  for (int i = 100; i < 110; ++i) tenAddresses.push_back("192.0.2." + std::to_string(i));
  // Exactly eight items, the most the list may hold. A ninth would make the parser ignore them
  // all, so a new case must replace one or use a list of its own.
  const json hints = {
      hint({"relay-a.example", "unknown.example"},
           {"192.0.2.1", "198.18.0.5", "192.0.2.1", "[2001:db8::1]", "2001:DB8:0:0:0:0:0:1", "::ffff:198.19.1.1",
            "not-an-ip"}),
      hint({"relay-b.example", "Relay-A.example"}, {"192.0.2.9"}),  // one upper-case host: skipped whole
      "relay-b.example",
      hint({"relay-b.example"}, json::array()),
      {{"hosts", {"relay-b.example"}}},
      hint(manyHosts, {"192.0.2.9"}),
      hint({"relay-b.example"}, {"192.0.2.20"}),
      hint({"relay-a.example"}, tenAddresses),  // joined with the first hint's, then cut at 8
  };
  // The first hint leaves two addresses for relay-a.example: the fake-IP ones, the repeat, the
  // bracketed text and the non-address fall away. Six of the ten later ones, .100 to .105, then
  // fill it up to 8. unknown.example is no entry's host and gets nothing.
  EXPECT_EQ(hintsOf(hints), (Hints{{"relay-a.example",
                                    {"192.0.2.1", "2001:db8::1", "192.0.2.100", "192.0.2.101", "192.0.2.102",
                                     "192.0.2.103", "192.0.2.104", "192.0.2.105"}},
                                   {"relay-b.example", {"192.0.2.20"}}}));

  // More than 8 hints, or hints that are not a list, are ignored.
  json nine = json::array();
  // Each of the nine would be taken on its own, so the empty result comes from their number.
  for (int i = 0; i < 9; ++i) nine.push_back(hint({"relay-b.example"}, {"192.0.2.20"}));
  EXPECT_TRUE(hintsOf(nine).empty());
  // The hint is passed bare here, an object where a list is expected.
  EXPECT_TRUE(hintsOf(hint({"relay-b.example"}, {"192.0.2.20"})).empty());
  // A hint with nothing usable left (fake-IP only, malformed) gives its host no entry at all.
  EXPECT_TRUE(hintsOf(json::array({hint({"relay-b.example"}, {"198.18.0.1", "096.0.2.1", "2001:db8!:1"})})).empty());
}

TEST(ApiTransportDocument, HintHostsMustBeLowerCaseDnsNames) {
  const std::string label63(63, 'a');
  const struct {
    std::string host;
    bool applies;
  } rows[] = {
      {"relay.example", true},
      {"r-1.example", true},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},  // 253 characters
      {"Relay.example", false},
      {"relay..example", false},
      {"-relay.example", false},
      {"relay-.example", false},
      {"relay_x.example", false},
      {label63 + "a.example", false},
  };
  for (const auto& row : rows) {
    // The entry carries the same host as the hint, so a refusal must come from the hint's spelling
    // and not from a missing match. It also shows that entry addresses have looser rules:
    // "relay..example" and "relay_x.example" parse as addresses.
    const auto hints = hintsOf(json::array({hint({row.host}, {"192.0.2.1"})}), json::array({validEntry(row.host)}));
    // The result is keyed by normalized host, so the row's host has to be normalized for the
    // lookup; looking up "Relay.example" as written would miss an entry wrongly made for it.
    EXPECT_EQ(hints.contains(normalizeApiHost(row.host)), row.applies) << row.host;
  }
  // A trailing dot: the entry's host matches without it, the hint's own text is no DNS name.
  EXPECT_TRUE(
      hintsOf(json::array({hint({"relay.example."}, {"192.0.2.1"})}), json::array({validEntry("relay.example")})).empty());
}

TEST(ApiTransportDocument, HintAddressThatIsNotATextFailsTheWholeParse) {
  json payload = validPayload();
  // A text that is no address is merely skipped, but the number 7 ends the parse with an
  // ArgumentError, even though the address before it is good.
  payload["address_hints"] = json::array({hint({"relay.example.com"}, {"192.0.2.1", 7})});
  EXPECT_THROW(parse(payload), ArgumentError);
}

TEST(NormalizeApiAddresses, KeepsNumericAddressesInCanonicalTextOnceEach) {
  std::vector<std::string> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back("192.0.2." + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } rows[] = {
      {"zeros compressed", {"2001:0DB8:0000:0000:0000:0000:0000:0001"}, {"2001:db8::1"}},
      {"longest run compressed", {"2001:db8:0:1:0:0:0:1"}, {"2001:db8:0:1::1"}},
      {"first of equal runs", {"2001:db8:0:0:1:0:0:1"}, {"2001:db8::1:0:0:1"}},
      {"single zero kept", {"2001:db8:0:1:1:1:1:1"}, {"2001:db8:0:1:1:1:1:1"}},
      {"IPv4-mapped", {"::FFFF:192.0.2.1", "::ffff:c000:202"}, {"::ffff:192.0.2.1", "::ffff:192.0.2.2"}},
      {"IPv4 and its mapped form differ", {"192.0.2.1", "::ffff:192.0.2.1"}, {"192.0.2.1", "::ffff:192.0.2.1"}},
      {"same bytes once", {"192.0.2.1", "2001:db8::1", "192.0.2.1", "2001:DB8:0::1"}, {"192.0.2.1", "2001:db8::1"}},
      {"fake-IP range dropped",
       {"198.18.0.1", "198.19.255.255", "::ffff:198.18.0.1", "::ffff:c613:1", "198.17.0.1", "198.20.0.1"},
       {"198.17.0.1", "198.20.0.1"}},
      {"not numeric",
       {"relay.example", "192.0.2", "192.0.2.256", " 192.0.2.1", "[2001:db8::1]", "fe80::1%eth0", "",
        std::string("192.0.2.1\0x", 11)},
       {}},
      {"at most 8", eleven, {eleven.begin(), eleven.begin() + 8}},
      {"8 kept, not 8 read", [&] { auto v = eleven; v.insert(v.begin(), {"x", "198.18.0.1", "192.0.2.1"}); return v; }(),
       {eleven.begin(), eleven.begin() + 8}},
  };
  for (const auto& row : rows) EXPECT_EQ(normalizeApiAddresses(row.in), row.out) << row.name;
}

TEST(NormalizeApiHost, LowerCasesAndTrimsDots) {
  EXPECT_EQ(normalizeApiHost("Relay.Example.COM."), "relay.example.com");
  EXPECT_EQ(normalizeApiHost("..relay.example.."), "relay.example");
  // Only the ends are trimmed. A double dot inside stays, so this name does not become equal to
  // "relay.example".
  EXPECT_EQ(normalizeApiHost("relay..example"), "relay..example");
  EXPECT_EQ(normalizeApiHost("..."), "");
}

TEST(ApiSignedDocument, ReadsPayloadAndSignatureOfTheRightShape) {
  // 64 bytes give 88 base64 characters, well within the limit of 128, which counts characters of
  // text and not decoded bytes.
  const std::string signature = base64Encode(bytesCounting(64));
  const auto read = ApiSignedDocument::read({{"payload", "{}"}, {"signature", signature}, {"note", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->payload, "{}");
  EXPECT_EQ(read->signatureBytes(), bytesCounting(64));

  const struct {
    const char* name;
    json document;
    bool read;
  } rows[] = {
      {"128 characters", {{"payload", "{}"}, {"signature", std::string(128, 'A')}}, true},
      {"129 characters", {{"payload", "{}"}, {"signature", std::string(129, 'A')}}, false},
      {"no signature", {{"payload", "{}"}}, false},
      {"payload as object", {{"payload", json::object()}, {"signature", signature}}, false},
      {"signature as bytes", {{"payload", "{}"}, {"signature", json::array({1, 2})}}, false},
      {"not an object", json::array({"{}", signature}), false},
  };
  for (const auto& row : rows) EXPECT_EQ(ApiSignedDocument::read(row.document).has_value(), row.read) << row.name;

  // Built directly, past read(), which looks only at types and length; whether the text is base64
  // first shows when the bytes are asked for.
  const ApiSignedDocument badSignature{"{}", "not base64!"};
  EXPECT_THROW(badSignature.signatureBytes(), FormatException);
}

std::string bundleOf(const json& content) {
  const std::string text = content.dump();
  // The encoder is given the text's bytes as pointer and length, so `text` must be a named local
  // that lives through the call.
  return base64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ApiTransportBundle, DecodesTheDocumentAndThe32ByteKey) {
  // This payload would fail ApiTransportDocument::parse(); decode() hands the document over
  // unexamined, so it can be compared whole below.
  const json document = {{"payload", "{}"}, {"signature", "AAAA"}};
  const auto bundle =
      ApiTransportBundle::decode(bundleOf({{"document", document}, {"public_key", base64Encode(bytesCounting(32))}}));
  EXPECT_EQ(bundle.document, document);
  EXPECT_EQ(bundle.signingKey, bytesCounting(32));

  // In order: no base64, an array instead of an object, broken JSON, no key, a key of 31 bytes,
  // and a key without its padding. The signing key needs its "=", whereas a relay's public key
  // must not have one.
  const std::string refused[] = {
      "not base64!",
      bundleOf(json::array({document})),
      base64Encode(std::vector<std::uint8_t>{'{', 'x'}),
      bundleOf({{"document", document}}),
      bundleOf({{"document", document}, {"public_key", base64Encode(bytesCounting(31))}}),
      bundleOf({{"document", document}, {"public_key", unpadded(base64Encode(bytesCounting(32)))}}),
  };
  for (const auto& text : refused) EXPECT_THROW(ApiTransportBundle::decode(text), FormatException) << text;
}

TEST(ApiTransportBundle, TheLocalPanelsBundleHoldsAValidDisabledDocument) {
  test::TestPanel panel;
  const auto bundle = ApiTransportBundle::decode(panel.transportBundle());
  const auto signedDocument = ApiSignedDocument::read(bundle.document);
  ASSERT_TRUE(signedDocument);
  EXPECT_EQ(signedDocument->signatureBytes().size(), 64u);
  // The airport comes from the same panel as the bundle, since a scope that differs from it fails
  // with "config_identity".
  const auto doc = ApiTransportDocument::parse(signedDocument->payload, panel.airportId());
  EXPECT_FALSE(doc->enabled());
  // Having no entries is allowed only because the document is disabled.
  EXPECT_TRUE(doc->entries().empty());
  // Uses the real clock, so the panel's document must expire later than the moment the test runs.
  EXPECT_TRUE(doc->isCurrent(std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace kq
