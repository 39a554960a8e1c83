/*
 * Checks the journal key codec, the document validator and the backup merge on JSON built in
 * memory. The validator runs over a table whose rows all go through one loop, and a repaired
 * document is fed back to it, so a repair has to come out valid in one pass. The merge test hands
 * its result to the same validator, which holds both functions to one idea of a valid document.
 * The small builders above the tests keep an entry's airport and device in step with the key it is
 * filed under, so a row breaks that match on purpose only.
 */
#include "client/secure_storage/operation_journal.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using nlohmann::ordered_json;

constexpr const char* kBundle = "security_client_identity_key_bundle";
constexpr const char* kPending = "security_client_identity_pending_operation";
constexpr const char* kMutations = "security_client_mutation_operations";
constexpr const char* kAuth = "security_client_identity_auth_operations";
constexpr const char* kMigration = "security_device_id_migration_v1";

// Byte for byte what journalPairKey writes, with no space after the comma; the repaired and merged
// documents are looked up and compared under this exact text.
const std::string kPair = R"(["AIRPORT_0123456789AB","dev-1"])";

// The scoped layout: the integer 2 as version and an object of entries. The rows below show that 3
// and the text "2" are both unknown versions.
ordered_json v2(ordered_json entries) { return {{"storage_version", 2}, {"entries", std::move(entries)}}; }
// The default device agrees with kPair. Filed under the "dev-2" key, the same entry contradicts
// its key and counts as bad.
ordered_json bundleEntry(const char* device = "dev-1") {
  return {{"airport", "AIRPORT_0123456789AB"}, {"device", device}, {"key_id", "k1"}};
}

TEST(OperationJournal, EntriesKeysDecodeToPairs) {
  EXPECT_EQ(parseJournalPair(kPair), std::make_pair(std::string("AIRPORT_0123456789AB"), std::string("dev-1")));
  EXPECT_EQ(journalPairKey("AIRPORT_0123456789AB", "dev-1"), kPair);
  EXPECT_TRUE(parseJournalPair(R"( ["a", "b"] )"));
  // Two non-empty texts are the whole rule: an empty text, one or three members, an object, a
  // number or null as a member, broken JSON and empty input all give none. The line before shows
  // that extra spaces do not matter when reading.
  for (const char* key : {R"(["a",""])", R"(["a"])", R"(["a","b","c"])", R"({"a":"b"})", R"(["a",1])", "[", "",
                          R"([null,"b"])"})
    EXPECT_FALSE(parseJournalPair(key)) << key;
}

TEST(OperationJournal, ValidatorTable) {
  // Hashed from the same "A" and "d" that authEntry carries, since an entry is valid only under
  // the scope key of its own airport and device. The row with the key "0000" breaks just that.
  const std::string authKey = authOperationScopeKey("A", "d");
  const ordered_json authEntry{{"id", "op"}, {"key_id", "k"}, {"airport", "A"}, {"device", "d"}, {"action", "auth.login"}};
  // Names "fp1" as its own fingerprint, so it is good under the key "fp1" and bad under "fp2". In
  // the "mutation operations" row that makes three bad ones: fp2 by fingerprint, fp3 as plain
  // text, fp4 for naming dev-9 inside a dev-1 entry.
  const ordered_json goodOp{{"request_fingerprint", "fp1"}, {"airport_id", "AIRPORT_0123456789AB"},
                            {"operation_created_at", 1700000000}};
  // A complete committed migration. The copy below loses only its response, so that row fails for
  // this one reason.
  const ordered_json committed{{"v", 1}, {"state", "committed"}, {"airport", "A"}, {"from", "d"},
                               {"new_device_id", "n"}, {"operation_id", "o"}, {"public_key", "p"},
                               {"private_key", "q"}, {"operation_created_at", 1}, {"immutable_request_body", ordered_json::object()},
                               {"response", ordered_json::object()}};
  ordered_json committedNoResponse = committed;
  committedNoResponse.erase("response");
  const struct Row {
    const char* name;
    const char* slot;
    ordered_json doc;
    const char* code;  // "" when valid
    std::int64_t count;
    ordered_json repaired;  // null when none
  } rows[] = {
      {"v2 bundle", kBundle, v2({{kPair, bundleEntry()}}), "", 0, nullptr},
      {"single bundle", kBundle, bundleEntry(), "", 0, nullptr},
      {"single bundle without device", kBundle, {{"airport", "A"}}, "malformed_root", 0, nullptr},
      {"single bundle with empty airport", kBundle, {{"airport", ""}, {"device", "d"}}, "malformed_root", 0, nullptr},
      {"not an object", kBundle, ordered_json::array({1}), "malformed_root", 0, nullptr},
      {"version 3", kBundle, {{"storage_version", 3}, {"entries", ordered_json::object()}}, "unknown_version", 0, nullptr},
      {"version as text", kBundle, {{"storage_version", "2"}, {"entries", ordered_json::object()}}, "unknown_version", 0,
       nullptr},
      {"entries a list", kBundle, {{"storage_version", 2}, {"entries", ordered_json::array()}}, "malformed_root", 0, nullptr},
      {"bad key and other device", kBundle,
       v2({{kPair, bundleEntry()}, {R"(["A"])", bundleEntry()}, {R"(["AIRPORT_0123456789AB","dev-2"])", bundleEntry()}}),
       "malformed_entry", 2, v2({{kPair, bundleEntry()}})},
      {"nothing valid left", kBundle, v2({{R"(["A","d"])", 7}}), "malformed_entry", 1, nullptr},
      {"pending names its scope fields apart", kPending, {{"airport", "A"}, {"device", "d"}}, "malformed_root", 0, nullptr},
      {"pending single", kPending, {{"airport_id", "A"}, {"device_id", "d"}}, "", 0, nullptr},
      {"mutation operations", kMutations,
       v2({{kPair, {{"airport", "AIRPORT_0123456789AB"},
                    {"device", "dev-1"},
                    {"operations", {{"fp1", goodOp}, {"fp2", goodOp}, {"fp3", "x"}, {"fp4", {{"device_id", "dev-9"}}}}}}}}),
       "malformed_entry", 3,
       v2({{kPair, {{"airport", "AIRPORT_0123456789AB"}, {"device", "dev-1"}, {"operations", {{"fp1", goodOp}}}}}})},
      {"mutation single with a bad operation", kMutations,
       ordered_json::parse(R"({"airport":"A","device":"d","operations":{"fp1":{"request_fingerprint":"fp1"},"fp2":1}})"),
       "malformed_entry", 1,
       ordered_json::parse(R"({"airport":"A","device":"d","operations":{"fp1":{"request_fingerprint":"fp1"}}})")},
      {"auth journal", kAuth, {{authKey, authEntry}}, "", 0, nullptr},
      {"auth entry under another key", kAuth, {{authKey, authEntry}, {"0000", authEntry}}, "malformed_entry", 1,
       {{authKey, authEntry}}},
      {"auth entry without key id", kAuth, {{authKey, {{"id", "op"}, {"airport", "A"}, {"device", "d"}}}},
       "malformed_entry", 1, nullptr},
      {"migration done", kMigration, {{"v", 1}, {"state", "done"}, {"airport", "A"}, {"from", "d"}, {"new_device_id", "n"}},
       "", 0, nullptr},
      {"migration committed", kMigration, committed, "", 0, nullptr},
      {"migration committed without answer", kMigration, committedNoResponse, "malformed_root", 0, nullptr},
      {"migration without version", kMigration, {{"state", "backoff"}}, "malformed_root", 0, nullptr},
      {"migration version 2", kMigration, {{"v", 2}, {"state", "backoff"}}, "unknown_version", 0, nullptr},
      {"migration unknown state", kMigration, {{"v", 1}, {"state", "started"}}, "malformed_root", 0, nullptr},
      {"migration negative attempts", kMigration, {{"v", 1}, {"state", "backoff"}, {"attempts", -1}}, "malformed_root", 0,
       nullptr},
      {"migration null optionals", kMigration, {{"v", 1}, {"state", "backoff"}, {"attempts", nullptr}, {"kind", nullptr}},
       "", 0, nullptr},
      {"unchecked slot", "security_desktop_qr_login_operation", ordered_json::array(), "", 0, nullptr},
  };
  // The row name goes into each message, as the line of a failed check is the same for all rows.
  for (const Row& row : rows) {
    const auto error = parseIdentityStorageRecord(row.slot, row.doc);
    // For a valid row the absence of an error is all there is to check; its count and repaired
    // columns are not read.
    if (std::string(row.code).empty()) {
      EXPECT_FALSE(error) << row.name << ": " << (error ? error->code : "");
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read through the optional. A row without
    // its expected error therefore ends the test, and later rows do not run.
    ASSERT_TRUE(error) << row.name;
    EXPECT_EQ(error->code, row.code) << row.name;
    EXPECT_EQ(error->count, row.count) << row.name;
    // A missing repair becomes JSON null here, so it compares equal to the nullptr in the table.
    // "nothing valid left" relies on this: its only entry is bad, and the result is no repair
    // instead of an empty document.
    EXPECT_EQ(error->repaired.value_or(nullptr), row.repaired) << row.name;
    if (error->repaired) {
      EXPECT_FALSE(parseIdentityStorageRecord(row.slot, *error->repaired)) << row.name;
    }
  }
}

TEST(OperationJournal, MergeTakesFreshMissingOperationsOnly) {
  constexpr std::int64_t kNow = 1'700'000'000;
  // 7 * 86400 seconds, the age limit handed to each merge below.
  constexpr std::int64_t kWeek = 604'800;
  // These operations carry no fingerprint or airport id. The validator accepts them at the end of
  // the test, so absent members are not an error, only contradicting ones.
  const auto op = [](std::int64_t createdAt, const char* body) {
    return ordered_json{{"operation_created_at", createdAt}, {"body", body}};
  };
  const auto entry = [](ordered_json operations) {
    return ordered_json{{"airport", "AIRPORT_0123456789AB"}, {"device", "dev-1"}, {"operations", std::move(operations)}};
  };
  const ordered_json current = v2({{kPair, entry({{"fp1", op(kNow - 10, "current")}})}});
  // Against the limit of 604800 seconds: fp2 is exactly that old and is taken, fp3 is one second
  // older and is dropped. fp4 is no object and fp5 has its time as text, so both count as dropped
  // too. fp1 is already in the current journal and counts as neither. With fp9 from the other
  // device this gives 2 merged and 3 dropped.
  const ordered_json backup = v2({{kPair, entry({{"fp1", op(kNow - 20, "backup")},
                                                  {"fp2", op(kNow - kWeek, "edge")},
                                                  {"fp3", op(kNow - kWeek - 1, "old")},
                                                  {"fp4", "not an operation"},
                                                  {"fp5", {{"operation_created_at", "1699999999"}}}})},
                                  {R"(["AIRPORT_0123456789AB","dev-2"])",
                                   {{"airport", "AIRPORT_0123456789AB"}, {"device", "dev-2"},
                                    {"operations", {{"fp9", op(kNow, "other device")}}}}}});
  const JournalMergeResult result = mergeIdentityJournal(current, backup, kWeek, kNow);
  EXPECT_EQ(result.mergedCount, 2);
  EXPECT_EQ(result.droppedOld, 3);
  ASSERT_TRUE(result.merged);
  const auto& ops = (*result.merged)["entries"][kPair]["operations"];
  EXPECT_EQ(ops["fp1"]["body"], "current");  // the current journal's operation wins
  EXPECT_EQ(ops["fp2"]["body"], "edge");
  EXPECT_FALSE(ops.contains("fp3"));
  // The current journal has no entry for dev-2, so the merge has to create the entry and not just
  // add to one.
  EXPECT_EQ((*result.merged)["entries"][R"(["AIRPORT_0123456789AB","dev-2"])"]["operations"]["fp9"]["body"],
            "other device");
  EXPECT_FALSE(parseIdentityStorageRecord(kMutations, *result.merged));

  // The older single-entry form on either side; an all-old backup leaves nothing.
  const ordered_json single = entry({{"fp7", op(kNow, "single")}});
  // With no current journal, a single-entry backup comes out in the scoped form, under the key
  // built from its own airport and device.
  const JournalMergeResult fromSingle = mergeIdentityJournal(std::nullopt, single, kWeek, kNow);
  EXPECT_EQ(fromSingle.mergedCount, 1);
  EXPECT_EQ(fromSingle.merged, v2({{kPair, single}}));
  // 8 * 86400 is 691200 seconds, past the limit. Nothing is left to store, so the result holds no
  // document at all.
  const JournalMergeResult onlyOld = mergeIdentityJournal(std::nullopt, entry({{"fp8", op(kNow - 8 * 86400, "x")}}), kWeek, kNow);
  EXPECT_EQ(onlyOld.mergedCount, 0);
  EXPECT_EQ(onlyOld.droppedOld, 1);
  EXPECT_FALSE(onlyOld.merged);
}

}  // namespace
}  // namespace kq
