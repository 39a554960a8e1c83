// A child does one put or ack and is SIGKILLed after a chosen step; a fresh reader then loads the
// journal. Whatever the step, every live event is there once and no companion file is left.
#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/log/sealed_line.h"
#include "client/telemetry/operational_outbox_file.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Shared by this process and the child it starts: both must seal with the same bytes, or the
// reader would skip the child's lines as unreadable.
const std::vector<std::uint8_t> kKey(32, 0x5a);

// Two lower-case digits per byte, high half first, so 0x5a becomes "5a" and the whole key 64
// characters, fit for a command line argument.
std::string keyHex() {
  std::string hex;
  for (auto b : kKey) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The padding keeps an event under the 16384-byte limit, so it still validates, yet makes it large
// enough that a modest number of them fills the journal to the compaction size.
json padded(const std::string& id) {
  return {{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", "operational_error"},
          {"event_data", {{"pad", std::string(15000, 'p')}}}};
}

// Each call builds a new object with its own empty LoadedJournal, so the ids come from the file
// and not from memory. Loading also runs the recovery of companion files first.
std::vector<std::string> live(const fs::path& file) {
  OperationalOutboxFile reader(file, kKey, [] { return std::int64_t{0}; });
  std::vector<std::string> ids;
  const auto events = reader.loadAll();
  for (const auto& [id, e] : events.entries()) ids.push_back(id);
  return ids;
}

// One crash case: the child performs `action` on `id` and is killed at `step`; `expected` lists
// the surviving ids in journal order.
struct Row {
  const char* name;
  const char* action;
  const char* id;
  const char* step;
  bool nearCompaction;
  std::vector<std::string> expected;
};

class OperationalErrorOutboxCrash : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    OperationalOutboxFile writer(file, kKey, [] { return std::int64_t{0}; });
    writer.put(OperationalOutboxFile::validateEvent(padded("kept")));
    writer.put(OperationalOutboxFile::validateEvent(padded("acked")));
    if (!GetParam().nearCompaction) return;
    // Acknowledged filler up to just below the size at which a put rewrites the journal.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    json filler = padded("filler");
    // The loop ends at 1038576 bytes or more, so at most 10000 are missing to the 1048576 at which
    // compaction starts. The child's padded put is there to cover that gap.
    for (int i = 0; fs::file_size(file) < kOutboxCompactBytes - 10000; ++i) {
      filler["event_id"] = "f" + std::to_string(i);
      // Written straight to the file, because an ack through the writer would itself compact the
      // journal once it reached the threshold and so remove the filler.
      out << sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", filler["event_id"]}, {"event", filler}}.dump(), kKey)
          << '\n'
          << sealLogLine(json{{"v", 2}, {"op", "ack"}, {"event_id", filler["event_id"]}}.dump(), kKey) << '\n';
      // The loop condition asks the file system for the size, which does not count bytes still
      // held in the stream's buffer.
      out.flush();
    }
  }

  // Declared before `file`, whose initialiser uses it: members are initialised in declaration
  // order.
  test::TempDir dir;
  fs::path file = dir.path() / "operational-error-outbox.log.enc";
};

TEST_P(OperationalErrorOutboxCrash, NothingIsLostOrDoubledAndNoCompanionStays) {
  const auto& row = GetParam();
  const auto out = dir.path() / "child.out";
  const auto run = test::runChild({KQ_OPERATIONAL_OUTBOX_CRASH_CHILD, file.string(), keyHex(), row.action, row.id,
                                   row.step},
                                  out);
  // Shows that the child really reached the step; a child that ran to its end would otherwise pass
  // the checks below without any crash.
  EXPECT_TRUE(run.killed()) << run.out;
  // This load must come before the companion check, since the recovery it triggers is what clears
  // a leftover ".tmp" or ".bak".
  EXPECT_EQ(live(file), row.expected);
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  // The journal goes on working after the crash.
  OperationalOutboxFile after(file, kKey, [] { return std::int64_t{0}; });
  // An ack of an id that is not live writes nothing, so the same three acks suit every row, also
  // the one where only "kept" is left.
  after.ack("kept");
  after.ack("acked");
  after.ack("new");
  EXPECT_TRUE(live(file).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OperationalErrorOutboxCrash,
    ::testing::Values(Row{"putAppended", "put", "new", "putAppended", false, {"kept", "acked", "new"}},
                      Row{"ackAppended", "ack", "acked", "ackAppended", false, {"kept"}},
                      Row{"compactionTmpWritten", "put", "new", "tmpWritten", true, {"kept", "acked", "new"}},
                      Row{"compactionFileMovedToBak", "put", "new", "fileMovedToBak", true, {"kept", "acked", "new"}},
                      Row{"compactionTmpMovedToFile", "put", "new", "tmpMovedToFile", true, {"kept", "acked", "new"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperationalErrorOutboxCrashOverflow, ASetAsideFileStaysAsideAndTheJournalStartsEmpty) {
  test::TempDir dir;
  const auto file = dir.path() / "operational-error-outbox.log.enc";
  // The limit itself is still read as a journal; one byte more, 8388609 in all, is the smallest
  // size that is set aside.
  std::ofstream(file, std::ios::binary) << std::string(kOutboxOverflowBytes + 1, 'x');
  const auto run = test::runChild({KQ_OPERATIONAL_OUTBOX_CRASH_CHILD, file.string(), keyHex(), "load", "x",
                                   "overflowMoved"},
                                  dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;
  EXPECT_TRUE(fs::exists(file.string() + ".overflow.1700000000000"));
  // With the file renamed away the reader finds no journal, which counts as an empty one and not
  // as an error.
  EXPECT_TRUE(live(file).empty());
  OperationalOutboxFile after(file, kKey, [] { return std::int64_t{0}; });
  after.put(OperationalOutboxFile::validateEvent(padded("new")));
  EXPECT_EQ(live(file), (std::vector<std::string>{"new"}));
}

}  // namespace
}  // namespace kq
