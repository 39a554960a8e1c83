// The chat's records read strictly: defaults for absent and null keys, integer parts of numbers,
// and a wrong type anywhere failing the whole page; what goes to the panel and the disk.
#include "client/support/cs_message.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// A row gives the JSON and the fields expected from it. Empty and all-null objects must read the
// same; 7.9 to 7 and -2.5 to -2 show a cut toward zero, not a floor. The unknown role "robot" and
// type "video" are kept as they are, and the key "extra" is ignored.
TEST(CsMessage, ReadsDefaultsAndIntegerParts) {
  struct Row {
    const char* json;
    std::int64_t seq;
    const char* role;
    const char* type;
    std::optional<std::string> text;
    const char* created;
  };
  const Row rows[] = {
      {R"({})", 0, "system", "text", std::nullopt, ""},
      {R"({"seq":null,"role":null,"content_type":null,"text":null,"created_at":null})", 0, "system", "text",
       std::nullopt, ""},
      {R"({"seq":7.9,"role":"user","content_type":"image","text":"hi","created_at":"t"})", 7, "user", "image", "hi", "t"},
      {R"({"seq":-2.5,"role":"agent"})", -2, "agent", "text", std::nullopt, ""},
      {R"({"seq":12,"role":"robot","content_type":"video","extra":1})", 12, "robot", "video", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const CsMessage message = CsMessage::fromJson(Json::parse(row.json));
    EXPECT_EQ(message.seq, row.seq) << row.json;
    EXPECT_EQ(message.role, row.role) << row.json;
    EXPECT_EQ(message.content_type, row.type) << row.json;
    EXPECT_EQ(message.text, row.text) << row.json;
    EXPECT_EQ(message.created_at, row.created) << row.json;
    EXPECT_FALSE(message.failed);
  }
}

TEST(CsMessage, AWrongTypeFailsTheMessageAndItsPage) {
  // Each text breaks one rule: a wrong type for a key, a message that is a bare string, or a
  // number (1e300) too large for seq.
  for (const char* json : {R"({"seq":"3"})", R"({"seq":true})", R"({"role":1})", R"({"content_type":[]})",
                           R"({"text":5})", R"({"created_at":{}})", R"("text")", R"({"seq":1e300})"}) {
    EXPECT_THROW(CsMessage::fromJson(Json::parse(json)), FormatException) << json;
    // The page already holds a good message, so the throw comes from the added one and shows that
    // the good one does not save the page.
    Json page = Json::parse(R"({"status":"open","messages":[{"seq":1}]})");
    page["messages"].push_back(Json::parse(json));
    EXPECT_THROW(CsHistoryPage::fromJson(page), FormatException) << json;
  }
}

TEST(CsHistoryPage, ReadsStatusAndMessagesInOrder) {
  const CsHistoryPage empty = CsHistoryPage::fromJson(Json::object());
  EXPECT_EQ(empty.status, "open");
  EXPECT_TRUE(empty.messages.empty());
  // The seqs run 5, then 3, so a reader that sorted by seq would fail here.
  const CsHistoryPage page =
      CsHistoryPage::fromJson(Json::parse(R"({"status":"agent","messages":[{"seq":5},{"seq":3}]})"));
  EXPECT_EQ(page.status, "agent");
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ(page.messages[0].seq, 5);
  EXPECT_EQ(page.messages[1].seq, 3);
  // An object and the text "[]" are both no list, though the latter looks like one.
  for (const char* json : {R"({"status":1})", R"({"messages":{}})", R"({"messages":"[]"})"})
    EXPECT_THROW(CsHistoryPage::fromJson(Json::parse(json)), FormatException) << json;
}

TEST(CsMessage, WritesTheFiveKeysOnlyAndNeverTheLocalState) {
  CsMessage message = CsMessage::localFailed("image", std::nullopt, std::string("bytes"));
  // Set by hand, since localFailed() leaves seq at 0.
  message.seq = 4;
  const Json out = message.toJson();
  // Comparing the dumped text fixes the order of the keys too, as ordered_json keeps insertion
  // order. The time comes from the real clock, so it is spliced in from the message.
  EXPECT_EQ(out.dump(), R"({"seq":4,"role":"user","content_type":"image","text":null,"created_at":")" +
                            message.created_at + R"("})");
  // UTC with a fraction and "Z".
  EXPECT_TRUE(message.created_at.ends_with("Z")) << message.created_at;
  EXPECT_NE(message.created_at.find('.'), std::string::npos) << message.created_at;
  const CsMessage back = CsMessage::fromJson(out);
  EXPECT_FALSE(back.failed);
  EXPECT_FALSE(back.localImage);
}

TEST(CsSentSeq, TakesTheIntegerPartOfANumberElseZero) {
  // A text, a null or even an array gives 0 here, where CsMessage::fromJson() would throw for the
  // text and the array.
  const std::pair<const char*, std::int64_t> rows[] = {{R"({"seq":9})", 9},    {R"({"seq":9.7})", 9},
                                                       {R"({"seq":"9"})", 0},  {R"({})", 0},
                                                       {R"({"seq":null})", 0}, {R"([])", 0}};
  for (const auto& [json, seq] : rows) EXPECT_EQ(csSentSeq(Json::parse(json)), seq) << json;
}

}  // namespace
}  // namespace kq
