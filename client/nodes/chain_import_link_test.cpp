/*
 * Checks which texts count as importable and which display name a text gets, with one table for
 * each function.
 */
#include "client/nodes/chain_import_link.h"

#include <gtest/gtest.h>

#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_builder.h"

namespace kq {
namespace {

TEST(ChainImportLink, AcceptsShareLinksAndAbsoluteWebUrlsOnly) {
  const struct {
    const char* text;
    bool importable;
  } cases[] = {
      {"https://sub.example.com/api?token=x", true},
      {"  http://sub.example.com/list  ", true},
      {"HTTPS://SUB.EXAMPLE.COM/a", true},
      {"vmess://eyJhZGQiOiJhLmV4YW1wbGUifQ==", true},
      {"vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#exit", true},
      {"ftp://sub.example.com/list", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///no-host", false},
      {"sub.example.com/list", false},
      {"http://exa mple.com", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isImportableLink(c.text), c.importable) << c.text;
}

TEST(ChainImportLink, DisplayNames) {
  setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {"vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#My%20Exit", "My Exit"},
      {"vmess://not-base64", "VMESS"},
      {"https://Sub.Example.com:8443/api?token=secret", "sub.example.com"},
      {"short text", "short text"},
      {std::string(31, 'a'), std::string(30, 'a') + "..."},
      {std::string(30, 'a'), std::string(30, 'a')},
      // 30 UTF-16 units: a character outside the basic plane counts two and is never split.
      {std::string(29, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(29, 'a') + "..."},
  };
  // The cases of 30 and 31 letters sit on either side of the limit, so only the longer is cut. The
  // last text has 29 + 2 + 1 = 32 units; a cut at 30 would split the pair, so the whole character
  // goes and 29 letters remain.
  for (const auto& c : cases) EXPECT_EQ(importDisplayName(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace kq
