/*
 * Checks the listener reader from a single entry up to the whole document. The tests start from
 * one valid entry and spoil one thing at a time, so a rejected case points at the rule that
 * rejected it. Nothing here needs a running core.
 */
#include "client/connection/inbound_listener.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The valid entry the other cases are built from; the port is a signed number here, which also
// allows -1.
json listener(int port = 10808) {
  return {{"tag", "socks-in"}, {"protocol", "socks"}, {"addr", "127.0.0.1"}, {"port", port}, {"udp", true},
          {"security", "none"}};
}

TEST(InboundListenerTest, ReadsOnlyWellTypedListeners) {
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(readInboundListener(listener()), (InboundListener{"socks-in", "socks", "127.0.0.1", 10808, true, "none"}));
  EXPECT_EQ(readInboundListener(listener(1))->port, 1);
  EXPECT_EQ(readInboundListener(listener(65535))->port, 65535);

  struct Case {
    const char* name;
    json value;
  };
  std::vector<Case> bad = {{"port 0", listener(0)},
                           {"port 65536", listener(65536)},
                           {"negative port", listener(-1)},
                           {"not a map", json::array({listener()})},
                           {"null", json()}};
  // Replaces one field of a valid entry, leaving the others as they were.
  auto with = [](const char* key, json value) {
    json v = listener();
    v[key] = std::move(value);
    return v;
  };
  auto without = [](const char* key) {
    json v = listener();
    v.erase(key);
    return v;
  };
  bad.push_back({"port as text", with("port", "10808")});
  bad.push_back({"port as float", with("port", 10808.0)});
  // 2^63 is one more than std::int64_t can hold, so this goes through the unsigned branch and its
  // cap.
  bad.push_back({"huge unsigned port", with("port", std::uint64_t(1) << 63)});
  bad.push_back({"udp as text", with("udp", "true")});
  bad.push_back({"tag as number", with("tag", 1)});
  bad.push_back({"security null", with("security", nullptr)});
  // All six fields are required, so removing any one of them must give none.
  for (const char* key : {"tag", "protocol", "addr", "port", "udp", "security"}) bad.push_back({key, without(key)});
  for (const auto& c : bad) EXPECT_EQ(readInboundListener(c.value), std::nullopt) << c.name;
}

TEST(InboundListenerTest, ListsTheCapabilityDocumentsListenersSkippingOthers) {
  // Two good entries with a text and a port of 0 between them: both are skipped, and the order of
  // the rest is kept.
  const json caps = {{"inbound_family",
                      {{"active_listeners", json::array({listener(1080), "junk", listener(0), listener(8080)})}}}};
  const auto listeners = readActiveListeners(caps);
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].port, 1080);
  EXPECT_EQ(listeners[1].port, 8080);

  // The chain breaks at a different level in each: no block, a block that is text, a block without
  // the list, a list that is a map, and a document that is itself text.
  for (const json& older : {json::object(), json{{"inbound_family", "x"}}, json{{"inbound_family", json::object()}},
                            json{{"inbound_family", {{"active_listeners", json::object()}}}}, json("caps")})
    EXPECT_TRUE(readActiveListeners(older).empty()) << older;
}

TEST(InboundListenerTest, LabelsTagAddressPortAndProtocol) {
  EXPECT_EQ(inboundListenerLabel(InboundListener{"http-in", "http", "127.0.0.1", 10809, false, "none"}),
            "http-in@127.0.0.1:10809(http)");
}

}  // namespace
}  // namespace kq
