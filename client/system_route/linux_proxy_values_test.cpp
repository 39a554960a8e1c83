/*
 * Feeds literal texts to the proxy value functions and compares the results with values written by
 * hand. Several tests run a table of inputs through one function and add inputs that must throw or
 * be turned down. One test sends written GVariant text back through the reader, which ties the two
 * directions together. No desktop tool is started.
 */
#include "client/system_route/linux_proxy_values.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Kind = GVariantValue::Kind;
using Strings = std::vector<std::string>;

// These helpers fill the fields by position: kind, text, number, flag, list. Equality compares all
// five, so a stray value in a field the kind does not use fails a test too.
GVariantValue str(std::string s) { return {Kind::string, std::move(s), 0, false, {}}; }
GVariantValue num(std::int64_t n) { return {Kind::integer, {}, n, false, {}}; }
GVariantValue list(Strings l) { return {Kind::stringList, {}, 0, false, std::move(l)}; }

TEST(LinuxProxyValues, ReadsGVariantTextAsGsettingsPrintsIt) {
  const struct {
    std::string text;
    GVariantValue value;
  } cases[] = {
      {"'manual'", str("manual")},
      {"\"it's\"", str("it's")},
      {"'a\\'b\\\\c'", str("a'b\\c")},
      {"'\\u00e9'", str("\xc3\xa9")},
      {"''", str("")},
      {"8080", num(8080)},
      {"int32 -1", num(-1)},
      {"true", {Kind::boolean, {}, 0, true, {}}},
      {"@as []", list({})},
      {"[]", list({})},
      {"['localhost', '127.0.0.0/8', '::1']", list({"localhost", "127.0.0.0/8", "::1"})},
      {"  ['a','b']  \n", list({"a", "b"})},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGVariantText(c.text), c.value) << c.text;
}

TEST(LinuxProxyValues, RejectsGVariantTextItCannotRead) {
  // Among these, 0xD800 is a surrogate, the twenty-digit number does not fit 64 bits, and the
  // unquoted word is tried as an integer and has no digits.
  for (const char* text : {"", "'open", "['a',", "['a' 'b']", "[1, 2]", "'bad \\q escape'", "'\\ud800'",
                           "99999999999999999999", "manual", "'a' trailing", "@as 'x'"}) {
    EXPECT_THROW(parseGVariantText(text), FormatException) << text;
  }
}

TEST(LinuxProxyValues, WrittenGVariantTextReadsBackTheSame) {
  // The entries hold the three characters the writer escapes: a single quote, a backslash and a
  // newline.
  for (const Strings& entries : {Strings{}, Strings{"it's", "back\\slash", "line\nbreak", "*.corp"}}) {
    EXPECT_EQ(parseGVariantText(gvariantStringList(entries)).list, entries);
    for (const auto& e : entries) EXPECT_EQ(parseGVariantText(gvariantString(e)).text, e);
  }
  EXPECT_EQ(gvariantStringList({}), "@as []");
}

TEST(LinuxProxyValues, ReadsTheGsettingsListing) {
  // The value with a space in it checks that only the first two spaces split a line; the empty
  // last line must be skipped.
  const auto items = parseGsettingsListing(
      "org.gnome.system.proxy ignore-hosts ['localhost', '::1']\n"
      "org.gnome.system.proxy.http host 'with space'\n\n");
  EXPECT_EQ(items.at("org.gnome.system.proxy ignore-hosts"), "['localhost', '::1']");
  EXPECT_EQ(items.at("org.gnome.system.proxy.http host"), "'with space'");
  EXPECT_THROW(parseGsettingsListing("org.gnome.system.proxy mode\n"), FormatException);
}

TEST(LinuxProxyValues, ReadsKioslaveProxyValuesInEveryForm) {
  const struct {
    std::string text;
    ProxyEndpoint endpoint;
  } cases[] = {
      {"", {"", 0}},
      {"http://127.0.0.1 21081", {"127.0.0.1", 21081}},
      {"http://proxy.corp:3128/", {"proxy.corp", 3128}},
      {"socks://[::1]:1080", {"::1", 1080}},
      {"proxy.corp:8080", {"proxy.corp", 8080}},
      {"http://[::1] 8080", {"::1", 8080}},
      {"http://proxy.corp", {"proxy.corp", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKioslaveProxy(c.text), c.endpoint) << c.text;
  // 70000 is above the port limit, -1 parses but is negative, "port" has no digits, and the last
  // two break the bracket form.
  for (const char* text : {"http://h 70000", "http://h:-1", "http://h port", "[::1", "[::1]x"})
    EXPECT_THROW(parseKioslaveProxy(text), FormatException) << text;
}

TEST(LinuxProxyValues, KdeListsSplitAndJoin) {
  // The gap between two commas and the end after the last comma are empty entries.
  EXPECT_EQ(splitKdeList(" a, ,b ,c,"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(joinKdeList({"a", "b"}), "a,b");
}

TEST(LinuxProxyValues, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "10.0.0.1", "localhost.corp"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(LinuxProxyValues, DefaultBypassBecomesTheDesktopsForm) {
  Strings defaults{"<local>", "localhost", "127.*", "check.example"};
  for (int i = 16; i <= 31; ++i) defaults.push_back("172." + std::to_string(i) + ".*");
  for (const char* r : {"10.*", "192.168.*", "169.254.*", "100.64.*", "api.example"}) defaults.emplace_back(r);
  EXPECT_EQ(linuxBypassFromDefaults(defaults),
            (Strings{"localhost", "127.0.0.0/8", "::1", "check.example", "172.16.0.0/12", "10.0.0.0/8",
                     "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "api.example"}));
  // With no IPv4 loopback entry to follow, "::1" is still added at the end.
  EXPECT_EQ(linuxBypassFromDefaults({"<local>"}), (Strings{"::1"}));
}

TEST(LinuxProxyValues, MergeKeepsTheUsersEntriesFirstAndStripTakesOnlyOursOut) {
  const Strings owned{"localhost", "127.0.0.0/8", "::1"};
  // "*.CORP" is dropped as a repeat of the trimmed "*.corp", and the owned "localhost" is left out
  // because the user's "LOCALHOST" already covers it.
  EXPECT_EQ(mergeLinuxBypass({" *.corp ", "LOCALHOST", "", "fe80::/10", "*.CORP"}, owned),
            (Strings{"*.corp", "LOCALHOST", "fe80::/10", "127.0.0.0/8", "::1"}));
  // "LocalHost" goes although its case differs from the owned entry, and "*.Corp" goes as a
  // repeat.
  EXPECT_EQ(stripLinuxOwnedBypass({"*.corp", "LocalHost", "::1", "*.Corp", "intranet"}, owned),
            (Strings{"*.corp", "intranet"}));
}

}  // namespace
}  // namespace kq
