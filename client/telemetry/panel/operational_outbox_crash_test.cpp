// A child does one put or ack on the operational error journal and is SIGKILLed after a chosen
// step; the program then starts again over the same file and uploads to the test panel. Whatever
// the step, every live event reaches the panel once, an acknowledged one never again, the journal
// ends empty and no companion file is left.
#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "client/telemetry/operational_outbox_file.h"
#include "client/telemetry/panel/testing/operational_upload_run.h"
#include "client/telemetry/panel/testing/signed_in_telemetry_panel.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kOperationalKey(32, 0x5a);
const char* const kOperationalDevice = "0123456789abcdef0123456789abcdef";

// As the child journals its own: no user, so it goes out before sign-in's scope.
json padded(const std::string& id) {
  return {{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", "operational_error"},
          {"event_data", {{"pad", std::string(15000, 'p')}}}};
}

std::vector<std::string> live(const fs::path& file) {
  OperationalOutboxFile reader(file, kOperationalKey, [] { return std::int64_t{0}; });
  std::vector<std::string> ids;
  const auto events = reader.loadAll();
  for (const auto& [id, e] : events.entries()) ids.push_back(id);
  return ids;
}

class OutboxRestart : protected test::SignedInTelemetryPanel {
 protected:
  OutboxRestart() : SignedInTelemetryPanel("outbox@example.com", kOperationalDevice) {}

  // The program started again over the journal: its upload empties it.
  void restartAndUpload(const std::vector<json>& arriving = {}) {
    test::OperationalUploadRun restart{file, kOperationalKey, clock, routes, kOperationalDevice};
    for (const auto& event : arriving) test::waitFor(restart.service.enqueueOperationalEvent(event, false));
    test::waitFor(restart.service.flushOperationalOutbox());
    test::waitFor(restart.outbox.drain());
    EXPECT_TRUE(live(file).empty());
  }
  std::map<std::string, int> atPanel() const { return SignedInTelemetryPanel::atPanel("event_id"); }

  fs::path file = dir.path() / "logs" / OperationalErrorOutbox::kFileName;
};

struct OperationalRow {
  const char* name;
  const char* action;
  const char* id;
  const char* step;
  bool nearCompaction;
  std::vector<std::string> expected;
};

class OperationalErrorOutboxCrash : public OutboxRestart, public ::testing::TestWithParam<OperationalRow> {
 protected:
  void SetUp() override {
    OperationalOutboxFile writer(file, kOperationalKey, [] { return std::int64_t{0}; });
    writer.put(OperationalOutboxFile::validateEvent(padded("kept")));
    writer.put(OperationalOutboxFile::validateEvent(padded("acked")));
    if (!GetParam().nearCompaction) return;
    // Acknowledged filler up to just below the size at which a put rewrites the journal.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    json filler = padded("filler");
    for (int i = 0; fs::file_size(file) < kOutboxCompactBytes - 10000; ++i) {
      filler["event_id"] = "f" + std::to_string(i);
      out << sealLogLine(json{{"v", 2}, {"op", "put"}, {"event_id", filler["event_id"]}, {"event", filler}}.dump(), kOperationalKey)
          << '\n'
          << sealLogLine(json{{"v", 2}, {"op", "ack"}, {"event_id", filler["event_id"]}}.dump(), kOperationalKey) << '\n';
      out.flush();
    }
  }
};

TEST_P(OperationalErrorOutboxCrash, TheRestartUploadsEachLiveEventOnceAndNoCompanionStays) {
  const auto& row = GetParam();
  const bool acking = std::string(row.action) == "ack";
  if (acking) {
    // An event is acknowledged once the panel took it: the earlier run delivered it.
    test::OperationalUploadRun earlier{dir.path() / "earlier.enc", kOperationalKey, clock, routes, kOperationalDevice};
    test::waitFor(earlier.service.enqueueOperationalEvent(padded(row.id)));
    ASSERT_EQ(atPanel().count(row.id), 1u);
  }
  const auto run = test::runChild({KQ_OPERATIONAL_OUTBOX_CRASH_CHILD, file.string(), hexEncode(kOperationalKey), row.action, row.id,
                                   row.step},
                                  dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;
  EXPECT_EQ(live(file), row.expected);
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;

  restartAndUpload();
  std::map<std::string, int> expected;
  for (const auto& id : row.expected) expected[id] = 1;
  if (acking) expected[row.id] = 1;
  EXPECT_EQ(atPanel(), expected);
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OperationalErrorOutboxCrash,
    ::testing::Values(OperationalRow{"putAppended", "put", "new", "putAppended", false, {"kept", "acked", "new"}},
                      OperationalRow{"ackAppended", "ack", "acked", "ackAppended", false, {"kept"}},
                      OperationalRow{"compactionTmpWritten", "put", "new", "tmpWritten", true, {"kept", "acked", "new"}},
                      OperationalRow{"compactionFileMovedToBak", "put", "new", "fileMovedToBak", true, {"kept", "acked", "new"}},
                      OperationalRow{"compactionTmpMovedToFile", "put", "new", "tmpMovedToFile", true, {"kept", "acked", "new"}}),
    [](const auto& info) { return std::string(info.param.name); });

class OperationalErrorOutboxCrashOverflow : public OutboxRestart, public ::testing::Test {};

TEST_F(OperationalErrorOutboxCrashOverflow, ASetAsideFileStaysAsideAndTheJournalGoesOnFromEmpty) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(kOutboxOverflowBytes + 1, 'x');
  const auto run = test::runChild({KQ_OPERATIONAL_OUTBOX_CRASH_CHILD, file.string(), hexEncode(kOperationalKey), "load", "x",
                                   "overflowMoved"},
                                  dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;
  EXPECT_TRUE(fs::exists(file.string() + ".overflow.1700000000000"));
  EXPECT_TRUE(live(file).empty());
  restartAndUpload({padded("new")});
  EXPECT_EQ(atPanel(), (std::map<std::string, int>{{"new", 1}}));
  EXPECT_EQ(fs::file_size(file.string() + ".overflow.1700000000000"), kOutboxOverflowBytes + 1);
}

}  // namespace
}  // namespace kq
