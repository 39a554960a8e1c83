// A child queues and uploads a diagnostic pack and is SIGKILLed at a chosen write of its queue
// record or of "quota.json"; a fresh run, a while later, over the same folders then re-plans. The
// pack completes at the server at most once (exactly once when its record was stored), no torn
// file is read, and neither the record nor any temporary stays behind.
#include <gtest/gtest.h>

#include "client/foundation/async/clock.h"
#include "client/telemetry/diag_upload.h"
#include "client/telemetry/testing/diag_file_server.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Row {
  const char* name;
  const char* file;
  const char* mode;
  const char* k;
  int completions;  // how often the pack completed at the server in the end
};

class DiagQueueCrash : public ::testing::TestWithParam<Row> {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "diag", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp") || name.ends_with(DiagQueueStore::kSuffix)) out.push_back(name);
    }
    return out;
  }
  test::TempDir dir;
};

TEST_P(DiagQueueCrash, ThePackCompletesOnceAndNothingStaysBehind) {
  const Row& row = GetParam();
  const auto run =
      test::runChild({KQ_DIAG_QUEUE_CRASH_CHILD, dir.path().string(), row.file, row.mode, row.k}, dir.path() / "child.out");
  ASSERT_TRUE(run.killed()) << run.out;
  // The next launch comes a while later: any temporary the kill left is stale by then.
  std::error_code ec;
  const auto later = fs::file_time_type::clock::now() - DiagQueueStore::kStaleTemporary - std::chrono::minutes(1);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "diag", ec))
    if (entry.path().filename().string().ends_with(".tmp")) fs::last_write_time(entry.path(), later, ec);

  const fs::path diag = dir.path() / "diag";
  DiagQueueStore queue({[diag] { return std::optional(diag); }, []() -> QCoro::Task<JournalKeyBytes> {
                          co_return std::make_shared<const std::vector<std::uint8_t>>(32, 5);
                        }});
  DiagQuotaStore quota([diag] { return std::optional(diag); });
  test::DiagFileServer server(dir.path() / "server.json");
  DiagUpload::Environment env;
  env.transport = [&server](std::string, json params) -> QCoro::Task<json> { co_return server.answer(params); };
  env.signedIn = []() -> QCoro::Task<bool> { co_return true; };
  DiagUpload upload(std::move(env), queue, quota, Clock::system());
  test::waitFor(upload.kick());
  (void)test::waitFor(upload.runQueue());
  test::waitUntil([&] { return !upload.busy(); });  // a pass the kick's timer started

  EXPECT_EQ(server.completions(std::string(32, 'c')), row.completions);
  EXPECT_TRUE(upload.queue().empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  if (const auto text = readFileBytes(diag / DiagQuotaStore::kFileName)) {
    const json stored = json::parse(*text);  // never torn
    EXPECT_LE(stored["packs"].get<int>(), 1);
    EXPECT_LE(stored["bytes"].get<int>(), 2500);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, DiagQueueCrash,
                         ::testing::Values(Row{"queue_tmp_not_renamed", "queue", "temporary", "1", 0},
                                           Row{"queue_written", "queue", "durable", "1", 1},
                                           Row{"chunk_1_answered", "quota", "temporary", "1", 1},
                                           Row{"chunk_2_answered", "quota", "temporary", "2", 1},
                                           Row{"quota_written_after_chunk_1", "quota", "durable", "1", 1},
                                           Row{"quota_written_after_chunk_3", "quota", "durable", "3", 1},
                                           Row{"quota_written_at_completion", "quota", "durable", "4", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
