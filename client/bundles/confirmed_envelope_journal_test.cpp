/*
 * Checks the confirmed-envelope journal against real files in a temporary folder, from scope key
 * to sign-out. Tests of sound data go through write() and read(), while tests of damaged data put
 * raw text at the path file() gives and then read it. The fixture holds one scope key that the
 * tests share. Size tests build their padding from the length of an empty document, so the
 * expected byte counts are exact.
 */
#include "client/bundles/confirmed_envelope_journal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

json journalEnvelope(const std::string& kind, std::int64_t sequence) {
  json e{{"bundle_id", kind + "-" + std::to_string(sequence)}, {"payload_kind", kind}, {"sequence", sequence}};
  // Only kill switches get a payload, because the sign-out test tells engaged ones apart by it.
  if (kind == kKillSwitchKind) e["payload"] = {{"engaged", true}};
  return e;
}

class JournalTest : public ::testing::Test {
 protected:
  void writeRaw(const std::string& text) {
    // The true argument has file() create the folder first. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before a test reads the file.
    std::ofstream(journal.file(key, true)) << text;
  }
  test::TempDir dir;
  // Built from dir, so dir must stay declared above it.
  ConfirmedEnvelopeJournal journal{dir.path()};
  std::string key = bundleScopeKey("a", "b");
};

TEST_F(JournalTest, ScopeKeyDigestsTrimmedAirportNulAndDigest) {
  // The explicit length 3 is needed, since a plain literal would end at the NUL and digest only
  // "a".
  EXPECT_EQ(bundleScopeKey(" a ", "b\t"), sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(bundleScopeKey("a", "c"), key);
  // Without the NUL both pairs would digest the same two letters "ab".
  EXPECT_NE(bundleScopeKey("ab", ""), bundleScopeKey("a", "b"));
  EXPECT_EQ(journal.file(key), dir.path() / "bundle_runtime_confirmed" / (key + ".json"));
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  try {
    journal.file(upper);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_NE(e.message().find("(scope): expected authentication digest"), std::string::npos);
  }
}

TEST_F(JournalTest, MergedListsKeepKillSwitchesAndTheHighestOtherSequences) {
  std::vector<BundleEnvelope> merged;
  for (int i = 0; i < 5; ++i) merged.push_back(journalEnvelope(kKillSwitchKind, 100 - i));
  for (int i = 35; i >= 1; --i) merged.push_back(journalEnvelope("flow_persona", i));
  // A sequence that is not a number must sort lowest among the other kinds, not throw.
  merged.push_back(json{{"payload_kind", "flow_persona"}, {"sequence", "damaged"}});
  sortAndTrimJournal(merged);
  // 41 envelopes go in, so nine must go: the damaged one and personas 1 to 8. Personas 9 to 35
  // fill places 0 to 26, and switches 96 to 100 fill places 27 to 31.
  ASSERT_EQ(merged.size(), 32u);
  EXPECT_EQ(merged.front()["sequence"], 9);
  EXPECT_EQ(merged[26]["sequence"], 35);
  for (int i = 27; i < 32; ++i) EXPECT_EQ(merged[i]["payload_kind"], kKillSwitchKind);
  EXPECT_EQ(merged[27]["sequence"], 96);
}

TEST_F(JournalTest, WritesRoundTripAndTheByteCapIsInclusive) {
  journal.write(key, {journalEnvelope("flow_persona", 1), journalEnvelope(kKillSwitchKind, 2)});
  auto back = journal.read(key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1]["payload_kind"], kKillSwitchKind);

  // One envelope whose padding makes the document exactly 5 MiB.
  const std::string shell = json{{"version", 1}, {"envelopes", {{{"pad", ""}}}}}.dump();
  // Each 'p' needs no JSON escape and so adds exactly one byte to the document.
  std::string pad(kJournalMaxBytes - shell.size(), 'p');
  journal.write(key, {json{{"pad", pad}}});
  EXPECT_EQ(std::filesystem::file_size(journal.file(key)), kJournalMaxBytes);
  ASSERT_TRUE(journal.read(key));
  try {
    journal.write(key, {json{{"pad", pad + "p"}}});
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "confirmed envelopes exceed kernel byte cap");
  }
  // The refused write must leave the earlier full-size file as it was.
  EXPECT_EQ(std::filesystem::file_size(journal.file(key)), kJournalMaxBytes);
  // No temporary is left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(journal.file(key).parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(JournalTest, DamagedOrForeignJournalsReadAsAbsent) {
  std::string list32 = "[";
  // Makes 33 empty objects, one over the envelope limit, so the count alone is at fault.
  for (int i = 0; i < 33; ++i) list32 += std::string(i ? "," : "") + "{}";
  list32 += "]";
  for (const std::string& text : {std::string(R"({"version":2,"envelopes":[]})"),
                                  R"({"version":1,"envelopes":)" + list32 + "}",
                                  std::string(R"({"version":1,"envelopes":[{},3]})"),
                                  std::string(R"({"version":1.0,"envelopes":[]})"),
                                  std::string(R"({"version":1,"envelopes":{}})"), std::string("{\"version\":1,"),
                                  std::string("[]")}) {
    writeRaw(text);
    EXPECT_FALSE(journal.read(key)) << text;
  }
  // The smallest journal accepted here. It shows that the texts above fail for their flaws and not
  // for the way they were written to disk.
  writeRaw(R"({"version":1,"envelopes":[{}]})");
  EXPECT_TRUE(journal.read(key));
  // A sound journal one byte over the cap (written by another hand) is not read either.
  const std::string shell = R"({"version":1,"envelopes":[{"pad":""}]})";
  writeRaw(R"({"version":1,"envelopes":[{"pad":")" + std::string(kJournalMaxBytes - shell.size() + 1, 'p') + R"("}]})");
  EXPECT_FALSE(journal.read(key));
  EXPECT_FALSE(journal.read(bundleScopeKey("other", "b")));
}

TEST_F(JournalTest, LogoutCompactionKeepsOnlyEngagedKillSwitches) {
  // A kill switch whose engaged flag is false must count like no switch at all.
  json released{{"payload_kind", kKillSwitchKind}, {"payload", {{"engaged", false}}}};
  journal.write(key, {journalEnvelope("flow_persona", 1), journalEnvelope(kKillSwitchKind, 4)});
  // Nothing engaged in memory: the file's engaged switch survives.
  journal.compactForLogout(key, {journalEnvelope("flow_persona", 1), released});
  auto kept = journal.read(key);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]["sequence"], 4);

  // An engaged switch in memory replaces the file's, so 7 stands where 4 was.
  journal.compactForLogout(key, {journalEnvelope(kKillSwitchKind, 7)});
  EXPECT_EQ((*journal.read(key))[0]["sequence"], 7);

  journal.write(key, {journalEnvelope("flow_persona", 1)});
  journal.compactForLogout(key, {});
  EXPECT_FALSE(std::filesystem::exists(journal.file(key)));
  // The file is already gone here, so a second sign-out must cope with a missing journal.
  EXPECT_NO_THROW(journal.compactForLogout(key, {}));
}

}  // namespace
}  // namespace kq
