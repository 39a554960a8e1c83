#pragma once
// Pure readers and writers of the Linux desktop proxy values: GVariant text as gsettings prints and
// takes it, the listing of `gsettings list-recursively`, kioslaverc proxy and list values, and the
// bypass list in the desktops' forms. The readers take outside input: they fail only with
// FormatException.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// The GVariant types the proxy items use: strings, integers, booleans, string lists.
struct GVariantValue {
  enum class Kind { string, integer, boolean, stringList };
  Kind kind = Kind::string;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  bool operator==(const GVariantValue&) const = default;
};

// "'manual'", "\"it's\"", "8080", "int32 8080", "true", "['a', 'b']", "@as []".
GVariantValue parseGVariantText(std::string_view text);
// A string as GVariant text (single quotes, escaped).
std::string gvariantString(std::string_view value);
// A string list as GVariant text; "@as []" when empty, so the type is never ambiguous.
std::string gvariantStringList(const std::vector<std::string>& values);

// `gsettings list-recursively` output: "schema key value" lines → "schema key" → value text.
std::map<std::string, std::string> parseGsettingsListing(std::string_view output);

struct ProxyEndpoint {
  std::string host;
  int port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// A kioslaverc proxy value: "" (none), "scheme://host port", "scheme://host:port", "host:port",
// "[v6]:port", with or without a trailing "/".
ProxyEndpoint parseKioslaveProxy(std::string_view value);
// A kioslaverc list ("a,b , c"): trimmed entries, empty ones dropped.
std::vector<std::string> splitKdeList(std::string_view value);
std::string joinKdeList(const std::vector<std::string>& values);

// 127.0.0.0/8, "localhost", "::1" (also bracketed).
bool isLoopbackHost(std::string_view host);

// The default bypass entries (in their Windows form) as the Linux desktops understand them:
// wildcards as CIDR ranges, "<local>" dropped, "::1" added after the IPv4 loopback range.
std::vector<std::string> linuxBypassFromDefaults(const std::vector<std::string>& defaults);
// The user's entries (trimmed, first of each kept ignoring case) followed by the owned entries
// not already there.
std::vector<std::string> mergeLinuxBypass(const std::vector<std::string>& user, const std::vector<std::string>& owned);
// The live entries without the owned ones and without repeats (ignoring case), order kept.
std::vector<std::string> stripLinuxOwnedBypass(const std::vector<std::string>& live,
                                               const std::vector<std::string>& owned);

}  // namespace kq
