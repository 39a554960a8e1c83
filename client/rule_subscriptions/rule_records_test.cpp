// The records' JSON forms: keys, aliases, defaults, the merge of a server copy and the pending
// operations as stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/rule_subscriptions/panel_error_code.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The literal must be well-formed JSON: the library's own parse error is not the FormatException
// that the throwing checks expect.
RuleSubscription read(const char* json) { return RuleSubscription::fromJson(Json::parse(json)); }

TEST(RuleSubscriptionRecord, EnumsReadTheirAliases) {
  struct Row {
    const char* json;
    RuleSubscriptionFormat format;
    RuleSubscriptionAction action;
    RuleSubscriptionSource source;
  };
  // The first row reads "block" as reject and "Default-Group" as the airport default. The second
  // shows `format` winning over `source_format`, with case and outer spaces ignored, and an empty
  // source counting as upstream. In the third a null `format` gives way to `source_format`.
  // Unrecognised words in the fourth give unknown for format and source, but direct for the
  // action.
  const Row rows[] = {
      {R"({"source_format": "clash_provider", "default_action": "block", "source": "Default-Group"})",
       RuleSubscriptionFormat::clashProvider, RuleSubscriptionAction::reject, RuleSubscriptionSource::airportDefault},
      {R"({"format": "Clash_Full ", "source_format": "surge", "default_action": "rEjEcT", "source": ""})",
       RuleSubscriptionFormat::clashFull, RuleSubscriptionAction::reject, RuleSubscriptionSource::upstream},
      {R"({"format": null, "source_format": "surge", "default_action": " proxy ", "source": "user-managed"})",
       RuleSubscriptionFormat::surge, RuleSubscriptionAction::proxy, RuleSubscriptionSource::userManaged},
      {R"({"format": "yaml", "default_action": "deny", "source": "partner"})", RuleSubscriptionFormat::unknown,
       RuleSubscriptionAction::direct, RuleSubscriptionSource::unknown},
      {R"({})", RuleSubscriptionFormat::unknown, RuleSubscriptionAction::direct, RuleSubscriptionSource::upstream},
  };
  for (const Row& row : rows) {
    // Adds the row's JSON to a failure message, since the loop's checks share the same lines.
    SCOPED_TRACE(row.json);
    const RuleSubscription r = read(row.json);
    EXPECT_EQ(r.format, row.format);
    EXPECT_EQ(r.defaultAction, row.action);
    EXPECT_EQ(r.source, row.source);
  }
}

TEST(RuleSubscriptionRecord, FlagsAndErrors) {
  // `can_edit` is an alias of `editable`, and a flag may be text in any case.
  EXPECT_TRUE(read(R"({"can_edit": "TRUE"})").editable.value_or(false));
  // The first key is passed over because its text is neither true nor false.
  EXPECT_EQ(read(R"({"editable": "yes", "can_edit": false})").editable, std::optional<bool>(false));
  EXPECT_EQ(read(R"({"quotaExempt": true})").quotaExempt, std::optional<bool>(true));
  // The number 1 is not taken as a flag: the field stays unset rather than becoming true.
  EXPECT_FALSE(read(R"({"toggleable": 1})").toggleable.has_value());

  // A trimmed message comes before the code, and the code is used when there is no message. Blank
  // text, in the map or on its own, counts as no error.
  EXPECT_EQ(read(R"({"last_error": {"code": 4201}})").lastError, std::optional<std::string>("error 4201"));
  EXPECT_EQ(read(R"({"last_error": {"message": "  "}})").lastError, std::nullopt);
  EXPECT_EQ(read(R"({"last_error": " "})").lastError, std::nullopt);
  EXPECT_EQ(read(R"({"last_error": {"message": " down ", "code": 1}})").lastError, std::optional<std::string>("down"));

  // A wrong type in `id` or `entry_count` fails the read, unlike the flags above, which are left
  // unset.
  EXPECT_THROW(read(R"({"id": 7})"), FormatException);
  EXPECT_THROW(read(R"({"entry_count": "7"})"), FormatException);
}

TEST(RuleSubscriptionRecord, WritesOnlyWhatIsSet) {
  // Covers the clean-up on reading: ids are trimmed, the hash and category are also lowered,
  // fractions are cut (3.9 to 3, 2.5 to 2), `group_id` fills `defaultGroupId`, and a number as
  // description becomes text.
  RuleSubscription r = read(R"({"id": " s1 ", "sha256": " ABC ", "entry_count": 3.9, "category": " Ads ",
                                "group_id": " g ", "description": 5, "action_breakdown": {"direct": 2.5}})");
  EXPECT_EQ(r.id, "s1");
  EXPECT_EQ(r.sha256, "abc");
  EXPECT_EQ(r.entryCount, 3);
  EXPECT_EQ(r.category, std::optional<std::string>("ads"));
  EXPECT_EQ(r.defaultGroupId, std::optional<std::string>("g"));
  EXPECT_EQ(r.description, std::optional<std::string>("5"));
  EXPECT_EQ(r.actionBreakdown.direct, 2);
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.truncated);

  Json written = r.toJson();
  // A false `truncated` and an unset error leave no key behind; once `truncated` is true, its key
  // appears.
  EXPECT_FALSE(written.contains("truncated"));
  EXPECT_FALSE(written.contains("last_error"));
  EXPECT_EQ(written.begin().key(), "id");
  r.truncated = true;
  // These two fields belong to this machine and must stay out of the written JSON.
  r.blobFailureText = "local only";
  r.localEntryCount = 9;
  written = r.toJson();
  EXPECT_EQ(written["truncated"], true);
  EXPECT_EQ(written.dump().find("local only"), std::string::npos);
  RuleSubscription back = RuleSubscription::fromJson(written);
  // Neither field survives the round trip, so both are cleared before the records are compared.
  r.blobFailureText.reset();
  r.localEntryCount.reset();
  EXPECT_EQ(back, r);
}

TEST(RuleSubscriptionRecord, MergeKeepsWhatTheCopyLacks) {
  RuleSubscription stored = read(R"({"id": "s", "sha256": "aa", "entry_count": 5, "undeliverable_entries": 2,
                                     "format": "surge", "updated_at": 10})");
  stored.blobFailureText = "failed";
  stored.localEntryCount = 4;

  // This copy has a name but no id, hash or counts. The stored id, hash, entry count 5, format and
  // time therefore stay, along with both local fields, while the undeliverable count goes from 2
  // to 0. The source comes from the argument.
  const RuleSubscription bare = read(R"({"name": "n"})");
  RuleSubscription merged = RuleSubscription::mergeServerCopy(stored, bare, {}, RuleSubscriptionSource::userManaged, "");
  EXPECT_EQ(merged.id, "s");
  EXPECT_EQ(merged.sha256, "aa");
  EXPECT_EQ(merged.blobFailureText, std::optional<std::string>("failed"));
  EXPECT_EQ(merged.entryCount, 5);
  EXPECT_EQ(merged.undeliverableEntries, 0);
  EXPECT_EQ(merged.format, RuleSubscriptionFormat::surge);
  EXPECT_EQ(merged.updatedAt, 10);
  EXPECT_EQ(merged.localEntryCount, std::optional<std::int64_t>(4));
  EXPECT_EQ(merged.source, RuleSubscriptionSource::userManaged);

  const RuleSubscription fresh = read(R"({"id": "s2", "sha256": "bb", "enabled": false, "priority": 3})");
  // The flags passed in win over the copy's own: enabled turns from false to true and priority
  // from 3 to 1. The copy brings a new hash, so the stored failure text is not carried over to it.
  merged = RuleSubscription::mergeServerCopy(stored, fresh, {.enabled = true, .priority = 1},
                                             RuleSubscriptionSource::upstream, "given");
  EXPECT_EQ(merged.id, "s2");
  EXPECT_EQ(merged.sha256, "bb");
  EXPECT_FALSE(merged.blobFailureText.has_value());
  EXPECT_EQ(merged.entryCount, 0);  // a copy with a blob carries its own counts
  EXPECT_TRUE(merged.enabled);
  EXPECT_EQ(merged.priority, 1);
}

TEST(RuleSubscriptionRecord, CopyWithClearWinsOverAText) {
  RuleSubscription r;
  r.blobFailureText = "old";
  // With both a new text and the clear flag given, the clear wins. The last check shows that a
  // copy which names neither keeps the old text.
  EXPECT_FALSE(r.copyWith({.blobFailureText = "new", .clearBlobFailureText = true}).blobFailureText.has_value());
  EXPECT_EQ(r.copyWith({.blobFailureText = "new"}).blobFailureText, std::optional<std::string>("new"));
  EXPECT_EQ(r.copyWith({.priority = 4}).blobFailureText, std::optional<std::string>("old"));
}

TEST(RuleEntryRecord, ReadsHostsAndActions) {
  // Reading trims the host but keeps its capitals, while the key is lowered. "REJECT" is accepted
  // as block, and an entry without `deliverable` counts as deliverable.
  const RuleEntry e = RuleEntry::fromJson(Json::parse(R"({"host": "  Mixed.Case.Host ", "action": "REJECT"})"));
  EXPECT_EQ(e.host(), "Mixed.Case.Host");
  EXPECT_EQ(e.action(), RuleEntryAction::block);
  EXPECT_TRUE(e.deliverable());
  EXPECT_EQ(e.key(), "mixed.case.host");
  EXPECT_EQ(RuleEntry::fromJson(Json::parse(R"({"host": 7, "action": "proxy", "deliverable": false})")).host(), "7");

  // Returns the failure's text, or "no failure" when the read succeeds, so an unexpected success
  // shows up as a plain text mismatch.
  const auto message = [](const char* json) {
    try {
      RuleEntry::fromJson(Json::parse(json));
    } catch (const FormatException& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message(R"({"host": "a", "action": "allow"})"), "Unknown rule entry action: allow");
  // A missing action is reported as null and refused, with no default put in its place.
  EXPECT_EQ(message(R"({"host": "a"})"), "Unknown rule entry action: null");
  // The constructor keeps the host as given, spaces included, unlike `fromJson`. A deliverable
  // entry is written without that key.
  EXPECT_EQ(RuleEntry(" a ", RuleEntryAction::proxy).toJson().dump(), R"({"host":" a ","action":"proxy"})");
}

// The key is the host with its ASCII capitals lowered, whether the entry keeps a second string or
// not, and it travels with copies and moves.
TEST(RuleEntryRecord, KeysSurviveCopiesAndMoves) {
  // The first host is already its own key, the second needs a lowered one, and the third shows
  // that only ASCII changes: "Ü" stays while "E" becomes "e". The empty host has an empty key.
  const struct {
    const char* host;
    const char* key;
  } cases[] = {{"domain:a.example", "domain:a.example"}, {"DOMAIN:A.Example", "domain:a.example"},
               {"domain:Ünï.Example", "domain:Ünï.example"}, {"", ""}};
  for (const auto& c : cases) {
    RuleEntry entry(c.host, RuleEntryAction::direct);
    const RuleEntry copy = entry;
    // Starts with a different host and action, so the assignment has to replace a key that is
    // already there.
    RuleEntry assigned("other", RuleEntryAction::block);
    assigned = copy;
    // The move comes last because `entry` is the source of the copy and is not read afterwards.
    const RuleEntry moved = std::move(entry);
    // The cast gives the list one element type: `copy` and `moved` are const, `assigned` is not,
    // and the loop's type could not be deduced from a mix.
    for (const RuleEntry* e : {&copy, static_cast<const RuleEntry*>(&assigned), &moved}) {
      EXPECT_EQ(e->key(), c.key) << c.host;
      EXPECT_EQ(e->host(), c.host);
    }
  }
}

TEST(RulePendingOps, CreateOpRoundTripAndPlaceholder) {
  // The padded operation id tests the trimming, and the empty `local_entries` must come back as a
  // copy of the two entries.
  const Json stored = Json::parse(R"({"operation_id": " op ", "local_id": "local-file-1", "name": "n",
      "default_action": "PROXY", "entries": [{"host": "a.lan", "action": "direct"},
      {"host": "b.lan", "action": "block"}], "local_entries": [], "created_at": 1700000123456})");
  const RuleSubscriptionCreateOp op = RuleSubscriptionCreateOp::fromJson(stored);
  EXPECT_EQ(op.operationId, "op");
  EXPECT_EQ(op.localEntries, op.entries);
  EXPECT_TRUE(op.isReplayable());
  EXPECT_EQ(RuleSubscriptionCreateOp::fromJson(op.toJson()), op);

  const RuleSubscription shown = RuleSubscription::fromCreateOp(op);
  // The placeholder's size and hash are those of the entries' compact JSON, so key order and
  // spacing in this text must match exactly.
  const std::string body = R"([{"host":"a.lan","action":"direct"},{"host":"b.lan","action":"block"}])";
  EXPECT_EQ(shown.id, "local-file-1");
  EXPECT_EQ(shown.sizeBytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(shown.sha256, sha256Hex(body));
  // Milliseconds become whole seconds: 1700000123456 gives 1700000123.
  EXPECT_EQ(shown.updatedAt, 1700000123);
  // One direct entry and one block entry, the latter counted in the third place.
  EXPECT_EQ(shown.actionBreakdown, (RuleActionBreakdown{1, 0, 1, 0}));
  EXPECT_EQ(shown.format, RuleSubscriptionFormat::domainList);
  EXPECT_EQ(shown.localEntryCount, std::optional<std::int64_t>(2));

  for (const char* key : {"operation_id", "name", "entries"}) {
    // A fresh copy on each pass, so that exactly one key is missing at a time. The read still
    // succeeds with the field empty, and it is `isReplayable` that turns the draft down.
    Json broken = stored;
    broken.erase(key);
    EXPECT_FALSE(RuleSubscriptionCreateOp::fromJson(broken).isReplayable()) << key;
  }
  Json notLocal = stored;
  notLocal["local_id"] = "sub-1";
  EXPECT_FALSE(RuleSubscriptionCreateOp::fromJson(notLocal).isReplayable());
  EXPECT_THROW(RuleSubscriptionCreateOp::fromJson(Json::parse(R"({"entries": [1]})")), FormatException);
}

TEST(RulePendingOps, MutationOpDropsEmptyRemovals) {
  // Mixes the cases for removals: " a " is trimmed, null and "" are dropped, and 5 becomes "5".
  // The text given for `update` reads as no entries instead of throwing.
  const auto op = RuleSubscriptionMutationOp::fromJson(
      Json::parse(R"({"operation_id": "o", "subscription_id": " s ", "remove": [" a ", null, "", 5],
                      "add": [{"host": "x", "action": "proxy"}], "update": "no"})"));
  EXPECT_EQ(op.subscriptionId, "s");
  EXPECT_THAT(op.remove, testing::ElementsAre("a", "5"));
  EXPECT_TRUE(op.update.empty());
  EXPECT_EQ(RuleSubscriptionMutationOp::fromJson(op.toJson()), op);
  // The ordered JSON type keeps the keys as written, with the operation id first.
  EXPECT_EQ(op.toJson().begin().key(), "operation_id");
}

TEST(PanelErrorCode, PanelCodeElseTheFirstBracketedNumber) {
  // The error's own code 4203 is taken, although its message holds a bracketed number too.
  EXPECT_EQ(panelErrorCode(EncryptedHttpException({.message = "x (999)", .code = 4203})), 4203);
  // "(12)" is passed over as too short, and of the two four-digit numbers the first is taken. In
  // the next check "(123456)" is too long to count, so there is no code.
  EXPECT_EQ(panelErrorCode(StateError("failed (12) then (1004) and (4201)")), 1004);
  EXPECT_EQ(panelErrorCode(StateError("too long (123456)")), std::nullopt);
  EXPECT_EQ(panelErrorCode(StateError("no code")), std::nullopt);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

TEST(RuleSubscriptionPreviewRecord, ReadsThePanelsParseAndRefusesWrongTypes) {
  // The total is cut from 12.9 to 12, the id is trimmed, and "block" is read as reject. The
  // breakdown's first place is direct and its last unspecified; keys that are absent count 0.
  const auto preview = RuleSubscriptionPreview::fromJson(nlohmann::ordered_json::parse(
      R"({"preview_id": " p1 ", "source_format": "surge", "total_entries": 12.9, "size_bytes": 2048,
          "action_breakdown": {"direct": 2, "unspecified": 10}, "truncated": true,
          "recommended_default_action": "block"})"));
  EXPECT_EQ(preview.previewId, "p1");
  EXPECT_EQ(preview.format, RuleSubscriptionFormat::surge);
  EXPECT_EQ(preview.totalEntries, 12);
  EXPECT_EQ(preview.actionBreakdown, (RuleActionBreakdown{2, 0, 0, 10}));
  EXPECT_TRUE(preview.truncated);
  EXPECT_EQ(preview.recommendedDefaultAction, RuleSubscriptionAction::reject);

  // An empty map is valid and equals a default preview, so no key is required.
  const auto empty = RuleSubscriptionPreview::fromJson(nlohmann::ordered_json::object());
  EXPECT_EQ(empty, RuleSubscriptionPreview{});
  // Wrong types throw here, even for a flag: `truncated` given as 1 is refused, where a
  // subscription leaves `toggleable` unset. The last row is a list in place of the whole record.
  for (const char* bad : {R"({"total_entries": "12"})", R"({"truncated": 1})", R"({"action_breakdown": []})",
                          R"({"preview_id": 7})", R"([])"}) {
    EXPECT_THROW(RuleSubscriptionPreview::fromJson(nlohmann::ordered_json::parse(bad)), FormatException) << bad;
  }
}

}  // namespace
}  // namespace kq
