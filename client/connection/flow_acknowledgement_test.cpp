/*
 * Checks the accepted form at both ends of the revision range, and that one bad item voids a list.
 */
#include "client/connection/flow_acknowledgement.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(FlowAcknowledgementTest, ReadsIdsAndRevisions) {
  const auto keys = parseFlowAcknowledgements({kId + ":1", std::string(32, 'f') + ":4294967295"});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].flowId, kId);
  EXPECT_EQ((*keys)[0].recordRevision, 1u);
  EXPECT_EQ((*keys)[1].recordRevision, 4294967295u);
  // An empty list must give an empty result and not none, which callers would read as a malformed
  // list.
  EXPECT_EQ(parseFlowAcknowledgements({})->size(), 0u);
}

TEST(FlowAcknowledgementTest, OneMalformedItemRejectsTheList) {
  const std::string bad[] = {
      kId + ":0",
      kId + ":4294967296",
      kId + ":99999999999",
      "0123456789ABCDEF0123456789abcdef:1",  // upper-case hex
      kId.substr(1) + ":1",                  // 31 digits
      kId + "0:1",                           // 33 digits
      kId,                                   // no revision
      ":1",
      kId + ":",
      kId + ":+1",
      kId + ": 1",
      kId + ":1:2",                          // the id part then holds a ":"
      "g123456789abcdef0123456789abcdef:1",
  };
  // The valid item comes first, so its key is already gathered when the bad one fails; the result
  // must still be none, not a shorter list.
  for (const auto& item : bad) EXPECT_EQ(parseFlowAcknowledgements({kId + ":7", item}), std::nullopt) << item;
}

}  // namespace
}  // namespace kq
