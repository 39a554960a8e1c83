/*
 * Checks which texts count as application links and how links travel from a start to the
 * listeners. The second test plays the runner: it opens its own channel of the same name on a
 * shared in-process messenger and invokes "activate" as a later start would.
 */
#include "client/shell/desktop/deep_link_source.h"

#include <gtest/gtest.h>

#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(DeepLinkSource, OnlyWellFormedAppLinksCount) {
  struct Case {
    const char* text;
    bool link;
  };
  // The https case holds the scheme only inside its path, "%zz" is not a valid percent escape and
  // so fails strict parsing, and "kindelvarx" shows that the scheme is compared whole, not as a
  // prefix.
  const Case cases[] = {
      {"kindelvar://login?airport=A&token=t", true},
      {"KINDELVAR://confirm-desktop?sid=s", true},
      {"kindelvar:/login", true},
      {"--minimized", false},
      {"https://example.test/kindelvar://login", false},
      {"kindelvar://bad%zzescape", false},
      {"", false},
      {"kindelvarx://login", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAppLink(c.text), c.link) << c.text;
}

TEST(DeepLinkSource, TheStartLinkAndTheLinksOfLaterStartsReachTheirListeners) {
  LocalMessenger messenger;
  DeepLinkSource source(messenger, {"--minimized", "kindelvar://login?airport=A&token=1", "kindelvar://second"});
  // Two links are given, and the first one wins even though a plain flag stands before it.
  EXPECT_EQ(source.initialLink(), "kindelvar://login?airport=A&token=1");

  std::vector<std::string> heard;
  std::optional<Subscription> listening = source.listen([&](const std::string& link) { heard.push_back(link); });
  MethodChannel runner(messenger, kSingleInstanceChannel);
  bool answered = false;
  // Of the four items, the integer is dropped while the list is read and "--flag" by the link
  // check, which leaves the two links in their order.
  runner.invokeMethod("activate",
                      EncodableValue(EncodableList{EncodableValue("--flag"), EncodableValue("kindelvar://a"),
                                                   EncodableValue(std::int32_t{3}), EncodableValue("kindelvar://b")}),
                      [&](const MethodReply&) { answered = true; });
  test::waitUntil([&] { return answered; });
  EXPECT_EQ(heard, (std::vector<std::string>{"kindelvar://a", "kindelvar://b"}));

  listening.reset();
  runner.invokeMethod("activate", EncodableValue(EncodableList{EncodableValue("kindelvar://c")}));
  // No reply is awaited here, so the events are drained to give a wrongly delivered third link the
  // chance to show up.
  test::drainEvents();
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_FALSE(DeepLinkSource(messenger, {"--flag"}).initialLink().has_value());
}

}  // namespace
}  // namespace kq
