/*
 * Checks the ledger functions from both sides: the exact bytes and error texts of the file form,
 * and which changes to the entries are accepted or refused. Sample intents are built in memory,
 * encoded or wrapped as JSON text, and given to the functions directly, so no test touches a file.
 * Refusals are mostly tables of cases whose thrown type and message are both compared, which makes
 * the wording part of what is pinned. One test damages valid bytes with a repeatable pseudo-random
 * sequence to see which exception types come out.
 */
#include "client/system_route/egress/egress_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/testing/egress_samples.h"
#include "tools/test_support/thrown_message.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using P = TransactionalEgressHostPhase;
using test::hex64;
using test::sampleIntent;

using test::thrownMessage;

// Gives the ids op-0 up to op-(count-1), all distinct and pending, so a ledger of a chosen size
// breaks no other rule.
EgressLedgerEntries pendingEntries(int count) {
  EgressLedgerEntries entries;
  for (int i = 0; i < count; ++i) entries.push_back(sampleIntent("op-" + std::to_string(i)));
  return entries;
}

// Builds the outer object by hand instead of through encodeEgressLedger, so that entries no
// EgressIntent could hold can still be put into a file.
std::string ledgerText(const Json& entries) { return Json{{"schema_version", 1}, {"entries", entries}}.dump(); }

TEST(EgressLedgerTest, PersistedFormIsPinnedAndKeepsAppendOrder) {
  // op-b stands before op-a on purpose: sorting by id anywhere in the round trip would change the
  // result.
  const EgressLedgerEntries entries{sampleIntent("op-b"), sampleIntent("op-a", P::armed, 3)};
  const std::string bytes = encodeEgressLedger(entries);
  // The entries are compared with their own encoding, so this line pins just the text around and
  // between them.
  EXPECT_EQ(bytes, R"({"schema_version":1,"entries":[)" + encodeEgressJson(entries[0].toJson()) + "," +
                       encodeEgressJson(entries[1].toJson()) + "]}");
  // The outer object's opening takes 31 characters and the start of the entry 19, together 50. The
  // ledger's schema number 1 and the entry's 2 are separate.
  EXPECT_EQ(bytes.substr(0, 50), R"({"schema_version":1,"entries":[{"schema_version":2)");
  EXPECT_EQ(parseEgressLedgerBytes(bytes), entries);
  EXPECT_EQ(encodeEgressLedger({}), R"({"schema_version":1,"entries":[]})");
}

TEST(EgressLedgerTest, BadFilesFailWithTheRulesText) {
  Json bad = sampleIntent("op-2").toJson();
  bad["phase"] = "gone";
  // One more than the limit, each entry valid and with its own id, so the count is the only rule
  // broken.
  Json thirtyThree = Json::array();
  for (const auto& e : pendingEntries(33)) thirtyThree.push_back(e.toJson());
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // The bad entry comes second, after a good one, which shows that a single bad entry fails the
  // whole ledger. The duplicate rows differ in phase and generation, so it is the id alone that
  // counts.
  const Case cases[] = {
      {"a list", "[]", "egress intent ledger must be an object"},
      {"a number", "1", "egress intent ledger must be an object"},
      {"schema 2", R"({"schema_version":2,"entries":[]})", "unsupported egress intent ledger schema"},
      {"schema as text", R"({"schema_version":"1","entries":[]})", "unsupported egress intent ledger schema"},
      {"entries an object", R"({"schema_version":1,"entries":{}})", "unsupported egress intent ledger schema"},
      {"extra key", R"({"schema_version":1,"entries":[],"x":0})", "unsupported egress intent ledger schema"},
      {"entries missing", R"({"schema_version":1})", "unsupported egress intent ledger schema"},
      {"33 entries", ledgerText(thirtyThree), "egress intent ledger is oversized"},
      {"a bad entry", ledgerText(Json::array({sampleIntent("op-1").toJson(), bad})), "unknown egress intent phase"},
      {"an entry not an object", ledgerText(Json::array({"x"})), "egress intent must be an object"},
      {"duplicate id", ledgerText(Json::array({sampleIntent("op-1").toJson(), sampleIntent("op-1", P::armed, 2).toJson()})),
       "duplicate egress intent operation_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownMessage<FormatException>([&] { parseEgressLedgerBytes(c.text); }), c.message) << c.what;
  // Text cut off in the middle and bytes that are not UTF-8 must both surface as FormatException;
  // here the message is left open.
  EXPECT_THROW(parseEgressLedgerBytes("{\"schema_version\":1,"), FormatException);
  EXPECT_THROW(parseEgressLedgerBytes("\xff\xfe"), FormatException);
  // The counterpart to the table: the same helper with one good entry parses, so the refusals come
  // from the altered part and not from how the text is built.
  EXPECT_EQ(parseEgressLedgerBytes(ledgerText(Json::array({sampleIntent("op-1").toJson()}))).size(), 1u);
}

TEST(EgressLedgerTest, DamagedFilesFailOnlyWithTheAppsFormatError) {
  // Files are outside input: whatever a crash or another program left, reading gives the entries
  // or a FormatException, never a library's own exception.
  auto dialled = sampleIntent("op-2", P::committed, 9);
  // A dial address gives the damage below one more field to hit.
  dialled.dialAddress = "fd00::1";
  const std::string good = encodeEgressLedger({sampleIntent("op-1"), dialled});
  const std::string selected = encodeSelectedNode(test::sampleSelected());
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated. The
  // unsigned arithmetic wraps modulo 2^32, which is well defined.
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds damage the ledger and even rounds the selected-node record, 1500 each. The parity
    // test in the try block must match this one, or the bytes would go to the wrong parser.
    std::string bytes = round % 2 ? good : selected;
    const int edits = 1 + static_cast<int>(next() % 4);
    // Erasing can use up the string, and an empty one would make the modulo below divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = next() % bytes.size();
      // One edit overwrites a byte with any value, erases one to eight bytes (erase stops at the
      // end of the string), or inserts one of twelve characters that matter to JSON syntax or
      // numbers.
      switch (next() % 3) {
        case 0: bytes[at] = static_cast<char>(next() % 256); break;
        case 1: bytes.erase(at, 1 + next() % 8); break;
        default: bytes.insert(at, 1, "{}[]\":,0-9a\\"[next() % 12]); break;
      }
    }
    // A parse that succeeds is fine too, since some edits leave a valid file. The FormatException
    // handler must stay first, because handlers are tried in order and the general one reports a
    // failure.
    try {
      if (round % 2)
        parseEgressLedgerBytes(bytes);
      else
        parseSelectedNodeBytes(bytes);
    } catch (const FormatException&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "foreign exception " << e.what() << " for " << bytes;
    }
  }
}

TEST(EgressLedgerTest, AnEncodingAboveTheLimitIsRefused) {
  // Only a ledger built in code can get there: the entry limit keeps files far below it.
  EXPECT_EQ(thrownMessage<StateError>([&] { encodeEgressLedger(pendingEntries(200)); }), "egress intent ledger exceeds size limit");
  // 32 is the most that appending allows, so a full ledger of sample-sized entries can still be
  // written.
  EXPECT_LE(encodeEgressLedger(pendingEntries(32)).size(), kEgressLedgerFileLimit);
}

TEST(EgressLedgerTest, AppendingStartsPendingUnderANewIdInALedgerWithRoom) {
  const auto two = pendingEntries(2);
  const auto three = ledgerWithAppended(two, sampleIntent("op-new"));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back().operationId, "op-new");
  EXPECT_EQ(three[0], two[0]);

  // ledgerWithAppended also tests protocolScope itself, with a StateError, but normalized() runs
  // before that, so a FormatException is expected.
  auto wrongScope = sampleIntent("op-x");
  wrongScope.protocolScope = "other";
  struct Case {
    const char* what;
    EgressLedgerEntries entries;
    EgressIntent intent;
    std::string message;
  };
  // Each row breaks one rule. op-1 is already among the two entries, and the full ledger gets an
  // id it does not hold, so the duplicate test cannot answer first.
  const Case cases[] = {
      {"armed", two, sampleIntent("op-x", P::armed, 1), "new egress intent must start in pending phase"},
      {"applied", two, sampleIntent("op-x", P::applied, 1), "new egress intent must start in pending phase"},
      {"duplicate", two, sampleIntent("op-1"), "duplicate egress intent operation_id"},
      {"full", pendingEntries(32), sampleIntent("op-x"), "egress intent ledger is full"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownMessage<StateError>([&] { ledgerWithAppended(c.entries, c.intent); }), c.message) << c.what;
  // The intent goes through its reading rules first.
  EXPECT_EQ(thrownMessage<FormatException>([&] { ledgerWithAppended(two, wrongScope); }), "unsupported egress protocol scope");
  EXPECT_EQ(thrownMessage<FormatException>([&] { ledgerWithAppended(two, sampleIntent("op 1")); }),
            "invalid egress intent operation_id");
}

TEST(EgressLedgerTest, ReplacingKeepsThePositionAndRefusesEverythingElse) {
  // The entry replaced first is the middle one, so a shift in either direction would show in its
  // neighbours.
  const EgressLedgerEntries entries{sampleIntent("op-0"), sampleIntent("op-1", P::armed, 5),
                                    sampleIntent("op-2", P::applied, 8)};
  const auto committed = ledgerWithReplaced(entries, entries[1].committed(), "op-1");
  ASSERT_EQ(committed.size(), 3u);
  EXPECT_EQ(committed[1], entries[1].committed());
  EXPECT_EQ(committed[0], entries[0]);
  EXPECT_EQ(committed[2], entries[2]);
  EXPECT_EQ(ledgerWithReplaced(entries, entries[1], "op-1"), entries);  // restating is allowed
  // Pending to armed is the step in which the entry gains its generation id, here 77.
  EXPECT_EQ(ledgerWithReplaced(entries, entries[0].armedWith(77), "op-0")[0].generationId, 77);

  // Starts from the armed to committed step accepted above and alters a copy, so the one changed
  // field is the only possible reason for a refusal.
  const auto changed = [&](std::function<void(EgressIntent&)> change) {
    auto next = entries[1].committed();
    change(next);
    return next;
  };
  struct Case {
    const char* what;
    EgressIntent intent;
    std::string expected;
  };
  // The first four rows keep the identity fields and fail on the phase or generation change, the
  // next two on the id, and the rest on one identity field each. All conditions share one message,
  // so a row proves the refusal but not which condition caused it.
  const Case cases[] = {
      {"pending to committed", entries[0].armedWith(5).committed(), "op-0"},
      {"applied to committed", sampleIntent("op-2", P::committed, 8), "op-2"},
      {"applied to a new generation", sampleIntent("op-2", P::applied, 9), "op-2"},
      {"armed to applied", entries[1].applied(), "op-1"},
      {"no such entry", sampleIntent("op-9", P::armed, 1), "op-9"},
      {"id differs from the expected one", sampleIntent("op-0", P::armed, 1), "op-1"},
      {"other node", changed([](EgressIntent& i) { i.stableNodeId = hex64('f'); }), "op-1"},
      {"other scope id", changed([](EgressIntent& i) { i.scopeId = "sha256:" + hex64('f'); }), "op-1"},
      {"other fingerprint", changed([](EgressIntent& i) { i.configFingerprint = "hmac-sha256:" + hex64('f'); }), "op-1"},
      {"other account", changed([](EgressIntent& i) { i.accountScope = hex64('f'); }), "op-1"},
      {"other airport", changed([](EgressIntent& i) { i.airportScope = hex64('f'); }), "op-1"},
      {"a dial address appears", changed([](EgressIntent& i) { i.dialAddress = "10.0.0.1"; }), "op-1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownMessage<StateError>([&] { ledgerWithReplaced(entries, c.intent, c.expected); }),
              "egress intent replacement identity mismatch")
        << c.what;
}

TEST(EgressLedgerTest, RemovingTakesOnlyTheIdenticalEntry) {
  auto dialled = sampleIntent("op-1", P::armed, 5);
  dialled.dialAddress = "10.0.0.1";
  const EgressLedgerEntries entries{sampleIntent("op-0"), dialled, sampleIntent("op-2", P::committed, 8)};
  const auto rest = ledgerWithRemoved(entries, dialled);
  EXPECT_EQ(rest, (EgressLedgerEntries{entries[0], entries[2]}));
  // Removing the last entry gives an empty ledger, not an error.
  EXPECT_TRUE(ledgerWithRemoved({entries[0]}, entries[0]).empty());

  auto otherDial = dialled;
  otherDial.dialAddress.reset();
  // Against the stored entry, armed with generation 5, these differ in turn by generation 6, by
  // phase, by the absent dial address, and by an id the ledger does not hold.
  for (const auto& stale : {dialled.armedWith(6), dialled.committed(), otherDial, sampleIntent("op-9")})
    EXPECT_EQ(thrownMessage<StateError>([&] { ledgerWithRemoved(entries, stale); }), "refusing to clear a different egress intent");
}

TEST(EgressLedgerTest, FindingByIdGivesTheOneEntryOrNone) {
  const EgressLedgerEntries entries{sampleIntent("op-0"), sampleIntent("op-1", P::armed, 5)};
  EXPECT_EQ(findEgressIntent(entries, "op-1"), entries[1]);
  // An unknown id is an ordinary answer, not an error.
  EXPECT_EQ(findEgressIntent(entries, "op-7"), std::nullopt);
  // Built directly, because parsing and appending both refuse a second entry with the same id.
  const EgressLedgerEntries twice{entries[1], entries[1]};
  EXPECT_EQ(thrownMessage<FormatException>([&] { findEgressIntent(twice, "op-1"); }), "duplicate egress intent operation_id");
}

TEST(SelectedNodeBytesTest, RoundTripAndRejectNonJson) {
  const auto record = test::sampleSelected('7');
  EXPECT_EQ(parseSelectedNodeBytes(encodeSelectedNode(record)), record);
  EXPECT_LT(encodeSelectedNode(record).size(), kEgressSelectedNodeFileLimit);
  EXPECT_THROW(parseSelectedNodeBytes("not json"), FormatException);
  // "[]" is valid JSON, so it gets past decodeJson and is refused by the record's own reader,
  // unlike the text above.
  EXPECT_EQ(thrownMessage<FormatException>([] { parseSelectedNodeBytes("[]"); }), "selected-node record must be an object");
}

}  // namespace
}  // namespace kq
