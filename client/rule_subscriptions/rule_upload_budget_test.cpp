#include "client/rule_subscriptions/rule_upload_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

// What an entry adds to an upload is what its JSON text adds to the list, separator included:
// the short count of plain hosts must agree with the printed text for every action and for the
// hosts that need escapes or carry other than ASCII.
TEST(RuleUploadBytes, AgreeWithThePrintedJsonOfEachEntry) {
  const std::string hosts[] = {"domain:example.com",
                               "",
                               "full:a",
                               "keyword:with space",
                               "regexp:^a\\.b$",
                               "domain:quote\"d.example",
                               "domain:tab\there",
                               std::string("domain:nul\x01.example"),
                               "domain:\x7f.example",
                               "domain:例子.测试",
                               "2001:db8::/32"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    for (const RuleEntryAction action : {RuleEntryAction::direct, RuleEntryAction::proxy, RuleEntryAction::block}) {
      const RuleEntry entry(host, action);
      EXPECT_EQ(ruleEntryUploadBytes(entry), static_cast<std::int64_t>(entry.toJson().dump().size()) + 1);
    }
    EXPECT_EQ(ruleRemovalUploadBytes(host), static_cast<std::int64_t>(nlohmann::ordered_json(host).dump().size()) + 1);
  }
}

}  // namespace
}  // namespace kq
