/*
 * Checks that a DiagRingLog keeps error and connect records both in memory and in a file that a
 * later object can read. A typical test records through one log, waits on flushed() or load(),
 * then builds a second log over the same directory and key. What that second log returns after
 * load() must have come from disk, so it stands in for a restart. The wait has to come first,
 * because the file work is asynchronous. Other tests look at the file itself, at a storage without
 * a key, and at the connect hook.
 */
#include "client/telemetry/diag_ring_log.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class DiagRingLogTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, so a log built on them must not outlive it; logs held as
  // locals of a test body meet that.
  DiagRingLog::Storage storage(bool withKey = true) {
    return {[this] { return std::optional(dir.path() / "diag"); },
            [this, withKey]() -> QCoro::Task<std::optional<DiagRingLog::Key>> {
              if (!withKey) co_return std::nullopt;
              co_return DiagRingLog::Key(key);  // a copy: co_return of an lvalue moves
            }};
  }
  std::unique_ptr<DiagRingLog> ring(bool withKey = true) {
    return std::make_unique<DiagRingLog>([] { return std::map<std::string, std::string>{{"app_version", "1.2.52"}}; },
                                         storage(withKey));
  }
  static void error(DiagRingLog& trail, int n) {
    recordErrorBreadcrumb(trail, {.context = "ctx-" + std::to_string(n), .code = "KQ-C201", .kind = "connect_failed"});
  }
  static std::vector<std::string> contexts(const std::vector<json>& records) {
    std::vector<std::string> out;
    // A record without a context adds an empty string, so it shows up as a mismatch in the
    // comparison instead of being passed over.
    for (const auto& r : records) out.push_back(r.value("context", ""));
    return out;
  }
  // Counts non-empty lines, so the newline that ends the last record adds nothing; a file that
  // cannot be opened counts as 0.
  std::size_t lines(const fs::path& file) const {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  fs::path ringFile() const { return dir.path() / "diag" / DiagRingLog::kFileName; }

  test::TempDir dir;
  // Shared by the logs one test builds, which is what lets the second log open the lines of the
  // first.
  DiagRingLog::Key key = DiagRingLog::Key(32, 9);
};

TEST_F(DiagRingLogTest, RecordsSurviveARestartAndTheBoundIsOnlyInMemory) {
  auto first = ring();
  // Contexts run from ctx-0 to ctx-200. Memory keeps the newest 200, so ctx-0 falls out, while the
  // file holds 201 errors plus one connect, 202 lines.
  for (int i = 0; i < 201; ++i) error(*first, i);
  first->appendConnect(json{{"k", "connect"}, {"t", 1}, {"outcome", "connected"}});
  test::waitFor(first->flushed());
  EXPECT_EQ(first->errorRecords().size(), 200u);
  EXPECT_EQ(lines(ringFile()), 202u);
  const std::string bytes = *readFileBytes(ringFile());
  // A quote is outside the sealed lines' alphabet: a record in clear would show "ctx-…" quoted.
  EXPECT_EQ(bytes.find("\"ctx-"), std::string::npos);

  auto next = ring();
  test::waitFor(next->load());
  const auto errors = next->recentErrors();
  // The bound applies again on reading: of the 201 errors in the file the oldest is left out, so
  // the list starts at ctx-1.
  ASSERT_EQ(errors.size(), 200u);
  EXPECT_EQ(errors.front()["context"], "ctx-1");
  EXPECT_EQ(errors.back()["context"], "ctx-200");
  EXPECT_EQ(errors.back()["app_version"], "1.2.52");
  ASSERT_EQ(next->recentConnects().size(), 1u);
  EXPECT_EQ(next->recentConnects()[0]["outcome"], "connected");
}

TEST_F(DiagRingLogTest, ARecordOfThisRunAlsoInTheFileAppearsOnce) {
  auto trail = ring();
  error(*trail, 1);
  error(*trail, 2);
  // Both errors are now in memory and may also be read from the file; the merged list must not
  // show them twice.
  test::waitFor(trail->load());
  EXPECT_EQ(contexts(trail->recentErrors()), (std::vector<std::string>{"ctx-1", "ctx-2"}));

  auto next = ring();
  // Recorded before the load on purpose: the loaded records must still come out ahead of it.
  error(*next, 3);
  test::waitFor(next->load());
  EXPECT_EQ(contexts(next->recentErrors()), (std::vector<std::string>{"ctx-1", "ctx-2", "ctx-3"}));
}

TEST_F(DiagRingLogTest, AFullFileMovesToTheOlderNameAndUnreadableLinesAreSkipped) {
  fs::create_directories(ringFile().parent_path());
  {
    std::ofstream big(ringFile(), std::ios::binary);
    // Four lines of which one counts: a proper record, plain text, a sealed value that is an array
    // and not an object, and a record sealed with another key.
    big << sealLogLine(R"({"k":"error","context":"old-one"})", key) << "\nnot a sealed line\n"
        << sealLogLine("[1,2]", key) << "\n"
        << sealLogLine(R"({"k":"error","context":"other-key"})", DiagRingLog::Key(32, 1)) << "\n";
    // The padding alone is kRotateBytes long, so with the lines above the file is over the limit
    // before the log first writes.
    big << std::string(DiagRingLog::kRotateBytes, ' ') << "\n";
  }
  // An older file is already in place. The move must replace it, which is why "oldest" is missing
  // from the final list.
  writeFileAtomic(fs::path(ringFile().string() + ".1"), sealLogLine(R"({"k":"error","context":"oldest"})", key) + "\n");
  auto trail = ring();
  error(*trail, 1);
  test::waitFor(trail->flushed());
  // Only the new error is in the fresh file; the size check below shows that the padded file went
  // to the older name.
  EXPECT_EQ(lines(ringFile()), 1u);
  EXPECT_GT(fs::file_size(ringFile().string() + ".1"), DiagRingLog::kRotateBytes);

  auto next = ring();
  test::waitFor(next->load());
  EXPECT_EQ(contexts(next->recentErrors()), (std::vector<std::string>{"old-one", "ctx-1"}));
}

TEST_F(DiagRingLogTest, WithoutTheKeyTheTrailsStayInMemory) {
  auto trail = ring(false);
  error(*trail, 1);
  bool hooked = false;
  trail->setConnectHook([&](const json&) {
    hooked = true;
    // The exception must stay inside appendConnect: the test goes on, and the connect record is
    // still counted at the end.
    throw std::runtime_error("hook fails");
  });
  trail->appendConnect(json{{"k", "connect"}, {"outcome", "failed"}});
  test::waitFor(trail->load());
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(fs::exists(ringFile()));
  EXPECT_EQ(contexts(trail->recentErrors()), (std::vector<std::string>{"ctx-1"}));
  EXPECT_EQ(trail->recentConnects().size(), 1u);
}

TEST_F(DiagRingLogTest, AConnectOutcomeCarriesTheBuildFieldsAndReachesTheHook) {
  auto trail = ring();
  std::vector<json> hooked;
  trail->setConnectHook([&](const json& record) { hooked.push_back(record); });
  recordConnectTrail(*trail, {"timeout", "VMess", "rule", "proxy", 900, "KQ-C204", std::nullopt});
  // There is no wait before this check, so the hook has to run before recordConnectTrail returns.
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0]["outcome"], "timeout");
  EXPECT_EQ(hooked[0]["protocol"], "vmess");
  EXPECT_EQ(hooked[0]["app_version"], "1.2.52");
  test::waitFor(trail->flushed());
  auto next = ring();
  test::waitFor(next->load());
  ASSERT_EQ(next->recentConnects().size(), 1u);
  // The hook and the file must carry the same record, build fields and lowercased protocol
  // included.
  EXPECT_EQ(next->recentConnects()[0], hooked[0]);
}

}  // namespace
}  // namespace kq
