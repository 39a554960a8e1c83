/*
 * Exercises the telemetry journal as a sealed file of put and ack lines. Tests drive it through
 * put, ack and loadAll, and also append to, damage, replace or delete the file directly, then
 * compare the ids that loadAll reports. The fixture gives a test its own path and key, and
 * journal() builds a new object over them, so what a long-lived journal remembers can be checked
 * against what a fresh one reads from disk. Effects on disk, such as file size, the overflow name
 * and leftover companions, are asserted too.
 */
#include "client/telemetry/operational_outbox_file.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The id also goes into the trace id and the data, so two events of one type whose ids are equally
// long serialize to the same length. The tests that swap one line for another of the same size
// depend on that.
json fileEvent(const std::string& id, const std::string& type = "operational_error") {
  return {{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", type}, {"event_data", {{"n", id}}}};
}

// Keeps the order in which the buffer lists its entries, so comparing the result with a vector
// checks order as well as presence.
std::vector<std::string> idsOf(const EventBuffer& live) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : live.entries()) ids.push_back(id);
  return ids;
}

class OperationalOutboxFileTest : public ::testing::Test {
 protected:
  // A new object has read nothing yet, which makes it the fresh reader in the tests below. The
  // clock is fixed, and its value returns in the name of the overflow file.
  OperationalOutboxFile journal() { return OperationalOutboxFile(path, key, [] { return std::int64_t{1700000000123}; }); }
  // The stream is a temporary that closes at the end of its statement, so the line is in the file
  // before the next journal call looks at it.
  void appendLine(const std::string& line) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
  }
  // Goes around put and ack, so a test can lay down version 1 records or fill the file without the
  // journal having a say.
  void appendRecord(const json& record) { appendLine(sealLogLine(record.dump(), key)); }

  test::TempDir dir;
  // The logs folder does not exist at first, so a test that starts with put also checks that the
  // journal creates it.
  fs::path path = dir.path() / "logs" / "operational-error-outbox.log.enc";
  std::vector<std::uint8_t> key = secureRandomBytes(32);
};

TEST(OutboxId, Form) {
  // The length limit is met from both sides: 96 characters pass and 97 fail. The last case starts
  // with a two-byte UTF-8 letter, which is refused although letters are otherwise fine.
  const std::pair<std::string, bool> cases[] = {
      {"event-1", true},   {"a", true},          {std::string(96, 'a'), true}, {std::string(97, 'a'), false},
      {"", false},         {"-x", false},        {"a b", false},               {"a/b", false},
      {"A.b:c_d-9", true}, {"\xC3\xA9t", false}};
  for (const auto& [id, ok] : cases) EXPECT_EQ(isValidOutboxId(id), ok) << id;
}

TEST(OperationalOutboxValidation, RefusesAndDerives) {
  struct Case {
    json event;
    std::string error;
  };
  json big = fileEvent("big");
  // The padding alone is 16384 bytes, exactly 16 KiB, so the fields around it push the event over
  // the limit.
  big["event_data"]["pad"] = std::string(16384, 'x');
  json noTrace = fileEvent("a");
  noTrace.erase("trace_id");
  json badId = fileEvent("a");
  badId["event_id"] = "a b";
  const Case cases[] = {{noTrace, "event.trace_id"}, {fileEvent("a", "app_start"), "event.event_type"},
                        {badId, "event.event_id"}, {big, "operational error event exceeds 16 KiB"}};
  for (const auto& c : cases) {
    try {
      OperationalOutboxFile::validateEvent(c.event);
      // Reached when validateEvent returns instead of throwing; without it an accepted bad event
      // would pass unnoticed.
      ADD_FAILURE() << c.error;
    } catch (const ArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  json legacy = fileEvent("x");
  legacy.erase("event_id");
  const auto derived = OperationalOutboxFile::validateEvent(legacy)["event_id"].get<std::string>();
  // An event without an id gets one made for it: the 7 characters of the prefix and 48 more, 55 in
  // total, which is within the 96 an id may have.
  EXPECT_EQ(derived.rfind("legacy-", 0), 0u);
  EXPECT_EQ(derived.size(), 7u + 48u);
}

TEST_F(OperationalOutboxFileTest, PutAckAndBadLinesAreSkipped) {
  auto j = journal();
  j.put(OperationalOutboxFile::validateEvent(fileEvent("a")));
  appendLine("kqlog1.a.b.c");                                   // four parts
  appendLine(sealLogLine(R"({"v":2})", secureRandomBytes(32)));  // another key
  appendLine("kqlog1.!!!.???");                                 // damaged base64
  // This line unseals correctly under the right key and fails only when its text is parsed, a
  // later stage than the three lines above.
  appendLine(sealLogLine("not json", key));
  j.put(OperationalOutboxFile::validateEvent(fileEvent("b", "lane_rules")));
  j.put(OperationalOutboxFile::validateEvent(fileEvent("c", "connection_session_start")));
  j.ack("b");
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"a", "c"}));
  const auto before = fs::file_size(path);
  j.put(OperationalOutboxFile::validateEvent(fileEvent("a")));  // already live: nothing written
  EXPECT_EQ(fs::file_size(path), before);
}

// A journal keeps what it last read or wrote; whatever changed the file since is read again.
TEST_F(OperationalOutboxFileTest, AFileChangedUnderTheJournalIsReadAgain) {
  // Lies in the same temporary directory as the journal, so the rename below replaces the file in
  // one step instead of crossing file systems.
  const fs::path other = dir.path() / "other.enc";
  struct Row {
    // The change is applied after the journal has put a and b, and c is put afterwards by the same
    // object. The expected ids therefore show whether that put worked from the changed file: after
    // a deletion just c may remain, since a and b live on in nothing but the journal's memory.
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"another writer's put",
       [&] { OperationalOutboxFile(path, key, [] { return std::int64_t{0}; }).put(OperationalOutboxFile::validateEvent(fileEvent("x"))); },
       {"a", "b", "x", "c"}},
      // The same size, another file: only the identity tells it apart.
      {"replaced by a rename",
       [&] {
         // Two puts with one-letter ids give the same number of bytes as a and b did, and the
         // assertion checks this, as a difference in size would give the swap away.
         OperationalOutboxFile replacement(other, key, [] { return std::int64_t{0}; });
         replacement.put(OperationalOutboxFile::validateEvent(fileEvent("a")));
         replacement.put(OperationalOutboxFile::validateEvent(fileEvent("y")));
         ASSERT_EQ(fs::file_size(other), fs::file_size(path));
         fs::rename(other, path);
       },
       {"a", "y", "c"}},
      // A put cut short by a crash: the next record starts on a line of its own.
      {"a torn line at the end",
       [&] {
         // Half a sealed line without a newline cannot be opened, so z is not expected. Were c
         // appended straight onto it, c would be lost with it.
         const auto line = sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", "z"}, {"event", fileEvent("z")}}.dump(), key);
         std::ofstream(path, std::ios::app | std::ios::binary) << line.substr(0, line.size() / 2);
       },
       {"a", "b", "c"}},
      {"deleted", [&] { fs::remove(path); }, {"c"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    fs::remove(path);
    auto j = journal();
    j.put(OperationalOutboxFile::validateEvent(fileEvent("a")));
    j.put(OperationalOutboxFile::validateEvent(fileEvent("b")));
    row.apply();
    j.put(OperationalOutboxFile::validateEvent(fileEvent("c")));
    EXPECT_EQ(idsOf(j.loadAll()), row.expected);
    EXPECT_EQ(idsOf(journal().loadAll()), row.expected);  // as a fresh reader finds the file
  }
}

// Another writer rewrites the last line in place with one of the same length, right after our own
// write and before or after we look at the file: its size stays what we expect and its times may
// stay those our write gave it, so only its bytes tell.
TEST_F(OperationalOutboxFileTest, ASameSizeRewriteRightAfterOurWriteIsReadAgain) {
  // Overwrites the last line without changing the size. The search starts at size minus 2 to step
  // over the final newline: for "aa\nbb\n", 6 bytes, it starts at index 4, finds the newline at 2
  // and gives start 3, leaving 6 - 1 - 3 = 2 bytes for the line.
  const auto rewriteLastLine = [&](const json& record) {
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto line = sealLogLine(record.dump(), key);
    const auto start = bytes.rfind('\n', bytes.size() - 2) + 1;
    ASSERT_EQ(bytes.size() - 1 - start, line.size());
    // Opening for both reading and writing does not truncate, so the earlier lines and the file
    // itself stay as they are.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(start));
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  };
  const json putE = {{"v", 2}, {"op", "put"}, {"event_id", "e"}, {"event", OperationalOutboxFile::validateEvent(fileEvent("e"))}};
  const json ackA = {{"v", 2}, {"op", "ack"}, {"event_id", "a"}};
  struct Row {
    const char* when;
    std::optional<OperationalOutboxFile::Step> during;  // else right after the call returns
    std::function<void(OperationalOutboxFile&)> write;
    json foreign;
    std::vector<std::string> expected;
  };
  const auto putD = [](OperationalOutboxFile& j) { j.put(OperationalOutboxFile::validateEvent(fileEvent("d"))); };
  // The foreign line replaces ours. In the first row e stands where d was written, so d is gone;
  // in the second the ack of a replaces the ack of b, so b is live again and a is not.
  const Row rows[] = {
      {"while our put lands", OperationalOutboxFile::Step::putAppended, putD, putE, {"a", "b", "c", "e"}},
      {"while our ack lands", OperationalOutboxFile::Step::ackAppended, [](OperationalOutboxFile& j) { j.ack("b"); },
       ackA, {"b", "c"}},
      {"once our put returned", std::nullopt, putD, putE, {"a", "b", "c", "e"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.when);
    fs::remove(path);
    auto j = journal();
    for (const char* id : {"a", "b", "c"}) j.put(OperationalOutboxFile::validateEvent(fileEvent(id)));
    bool rewritten = false;
    // An empty optional is unequal to any step, so in the last row the hook does nothing and the
    // rewrite comes after the call. The flag limits the rewrite to one, even if the step is
    // reported again.
    j.setStepHook([&](OperationalOutboxFile::Step s) {
      if (s != row.during || rewritten) return;
      rewritten = true;
      rewriteLastLine(row.foreign);
    });
    row.write(j);
    if (!row.during) rewriteLastLine(row.foreign);
    j.setStepHook({});
    EXPECT_EQ(idsOf(j.loadAll()), row.expected);
    // Our next write starts from the file, not from what we last wrote.
    j.put(OperationalOutboxFile::validateEvent(fileEvent("f")));
    auto withF = row.expected;
    withF.push_back("f");
    EXPECT_EQ(idsOf(j.loadAll()), withF);
    EXPECT_EQ(idsOf(journal().loadAll()), withF);
  }
}

TEST_F(OperationalOutboxFileTest, VersionOneRecordsLoadUnderTheirDerivedIds) {
  // Without an event id the record can be loaded only under a derived one, whereas the second
  // record keeps the id inside its event.
  json v1 = fileEvent("old");
  v1.erase("event_id");
  appendRecord({{"v", 1}, {"op", "put"}, {"trace_id", "t-old"}, {"event_type", "operational_error"}, {"event", v1}});
  json other = fileEvent("keep", "lane_rules");
  appendRecord({{"v", 1}, {"op", "put"}, {"trace_id", "t-keep"}, {"event", other}});
  auto j = journal();
  const auto ids = idsOf(j.loadAll());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].rfind("legacy-", 0), 0u);
  EXPECT_EQ(ids[1], "keep");
  // The derived id has to be stable: the ack names it, and a later load must derive the same one
  // to match.
  j.ack(ids[0]);
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"keep"}));
  appendRecord({{"v", 1}, {"op", "ack"}, {"trace_id", "t-keep"}, {"event_type", "operational_error"}});
  EXPECT_EQ(idsOf(j.loadAll()).size(), 1u);  // the type does not match
  // An ack without a type matches on the trace id alone, so this one removes the event that the
  // line before left live.
  appendRecord({{"v", 1}, {"op", "ack"}, {"trace_id", "t-keep"}});
  EXPECT_TRUE(idsOf(j.loadAll()).empty());
}

TEST_F(OperationalOutboxFileTest, VictimsFollowTheClassQuotas) {
  struct Case {
    int errors;
    int others;
    // Type of the non-error events apart from o1, which is a session start in every row that has
    // one.
    const char* firstOther;
    std::string incoming;
    std::string victim;
  };
  // Each row adds up to 256 live events, so one more forces one out. At 160 and 96 an incoming
  // error removes the oldest error, e0. At 100 and 156 the victim comes from the others, and o1
  // goes before the older o0 because it is a session start. With no others left to take, e0 goes
  // even for an incoming lane_rules event.
  const Case cases[] = {
      {160, 96, "lane_rules", "operational_error", "e0"},
      {100, 156, "lane_rules", "operational_error", "o1"},  // o1 is the first session start
      {100, 156, "lane_rules", "lane_rules", "o1"},
      {256, 0, "lane_rules", "lane_rules", "e0"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    auto putRecord = [&](const json& e) {
      appendRecord({{"v", 2}, {"op", "put"}, {"event_id", e["event_id"]}, {"event", e}});
    };
    for (int i = 0; i < c.errors; ++i) putRecord(fileEvent("e" + std::to_string(i)));
    for (int i = 0; i < c.others; ++i)
      putRecord(fileEvent("o" + std::to_string(i), i == 1 ? "connection_session_start" : c.firstOther));
    auto j = journal();
    const auto type = c.incoming;
    // The result is the number of events pushed out. Putting the same id again below returns 0, as
    // it is already live and needs no room.
    EXPECT_EQ(j.put(OperationalOutboxFile::validateEvent(fileEvent("new", type))), 1u);
    const auto ids = idsOf(j.loadAll());
    EXPECT_EQ(ids.size(), 256u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.victim), 0) << c.victim;
    EXPECT_EQ(ids.back(), "new");
    EXPECT_EQ(j.put(OperationalOutboxFile::validateEvent(fileEvent("new", type))), 0u);
  }
}

TEST_F(OperationalOutboxFileTest, OverflowIsSetAsideAndReadsEmpty) {
  fs::create_directories(path.parent_path());
  // One byte more than 8 MiB, which is 8388608.
  std::ofstream(path, std::ios::binary) << std::string(8388609, 'x');
  auto j = journal();
  EXPECT_EQ(j.loadAll().size(), 0u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path.string() + ".overflow.1700000000123"));
}

TEST_F(OperationalOutboxFileTest, CompactionFromOneMebibyteKeepsTheLiveEventsAndNoCompanion) {
  auto j = journal();
  json e = fileEvent("a");
  e["event_data"]["pad"] = std::string(15000, 'p');
  int n = 0;
  // Put and ack until the file passes 1 MiB and is rewritten.
  while (!fs::exists(path) || fs::file_size(path) < 900000) {
    const auto id = "x" + std::to_string(n++);
    e["event_id"] = id;
    j.put(OperationalOutboxFile::validateEvent(e));
    j.ack(id);
  }
  j.put(OperationalOutboxFile::validateEvent(fileEvent("kept")));
  // The loop above stops at 900000 bytes or a little more. Ten more pads of 15000 bytes add over
  // 150000, which passes 1048576, so the rewrite has to happen in here, while kept is the one
  // event that must survive it.
  for (int i = 0; i < 10; ++i) {
    e["event_id"] = "y" + std::to_string(i);
    j.put(OperationalOutboxFile::validateEvent(e));
    j.ack("y" + std::to_string(i));
  }
  EXPECT_LT(fs::file_size(path), kOutboxCompactBytes);
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(path.string() + ".bak"));
}

TEST_F(OperationalOutboxFileTest, RecoveryPrefersTheTmpBetweenTheRenames) {
  // Between "file to .bak" and ".tmp to file" both companions exist; the ".tmp" is the newer one.
  fs::create_directories(path.parent_path());
  auto write = [&](const fs::path& p, const std::string& id) {
    std::ofstream(p, std::ios::binary)
        << sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", id}, {"event", OperationalOutboxFile::validateEvent(fileEvent(id))}}.dump(), key)
        << '\n';
  };
  write(path.string() + ".tmp", "fromTmp");
  write(path.string() + ".bak", "fromBak");
  auto j = journal();
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"fromTmp"}));
  EXPECT_FALSE(fs::exists(path.string() + ".bak"));
  // The same journal object goes on after its file is removed, so it must drop fromTmp from memory
  // and restore the file from the remaining companion.
  fs::remove(path);
  write(path.string() + ".bak", "onlyBak");
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"onlyBak"}));
  write(path.string() + ".tmp", "stale");
  EXPECT_EQ(idsOf(j.loadAll()), (std::vector<std::string>{"onlyBak"}));  // the file exists: companions go
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace kq
