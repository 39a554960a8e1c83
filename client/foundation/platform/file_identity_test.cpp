/*
 * Checks the two halves of the promise a file identity makes: it counts as settled only after a
 * margin, and from then on a change to the file shows. The first test computes with identities
 * made by hand, so it needs no file and no waiting. The second changes a real file and sleeps
 * until each identity has settled, so it runs in real time.
 */
#include "client/foundation/platform/file_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Only the times are filled in, as settling looks at nothing else. Both fractions at zero are what
// selects the 3 s margin instead of 100 ms.
FileIdentity changedAt(Clock::time_point at, bool wholeSeconds) {
  const auto since = at.time_since_epoch();
  FileIdentity identity;
  identity.changedSec = std::chrono::duration_cast<seconds>(since).count();
  identity.changedNsec = wholeSeconds ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since % seconds(1)).count();
  identity.modifiedSec = identity.changedSec;
  identity.modifiedNsec = identity.changedNsec;
  return identity;
}

TEST(FileIdentityTest, SettlesOnceAChangeCouldNotShareItsTimes) {
  const Clock::time_point whole = Clock::time_point(seconds(1'700'000'000));
  struct Row {
    bool wholeSeconds;
    Clock::duration later;
    bool settled;
  };
  // The rows lie on both sides of each margin. Exactly 3 s is still unsettled because the
  // comparison is strict, and a `now` before the change, as after a clock set back, never settles.
  const Row rows[] = {
      {false, milliseconds(0), false},   {false, milliseconds(50), false}, {false, milliseconds(150), true},
      {false, -seconds(5), false},       {true, seconds(1), false},        {true, seconds(2), false},
      {true, seconds(3), false},         {true, seconds(4), true},
  };
  for (const Row& row : rows) {
    // Off a whole second unless the file system keeps whole seconds.
    const Clock::time_point changed = row.wholeSeconds ? whole : whole + milliseconds(250);
    // For the 150 ms row, 0.250 s plus the 100 ms margin is 0.350 s, which lies before 0.400 s:
    // settled.
    EXPECT_EQ(isFileIdentitySettled(changedAt(changed, row.wholeSeconds), changed + row.later), row.settled)
        << row.wholeSeconds << " " << std::chrono::duration_cast<milliseconds>(row.later).count();
  }
}

// Once settled, every kind of change shows, content kept or not.
TEST(FileIdentityTest, EveryChangeOfASettledFileShows) {
  test::TempDir dir;
  const auto file = dir.file("blob");
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"rewritten in place, same size",
       [&] {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.write("HELLO", 5);
       }},
      {"renamed over, same bytes", [&] { writeFileAtomic(file, "hello world"); }},
      {"appended", [&] { std::ofstream(file, std::ios::app | std::ios::binary) << "!"; }},
      {"cut short", [&] { std::filesystem::resize_file(file, 3); }},
      {"touched", [&] { std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh file, since the row before may have altered its content or
    // length.
    writeFileAtomic(file, "hello world");
    std::optional<FileIdentity> before = fileIdentityOf(file);
    ASSERT_TRUE(before);
    while (!isFileIdentitySettled(*before, Clock::now())) std::this_thread::sleep_for(milliseconds(10));
    // An untouched file keeps its identity, so the difference found below comes from the change
    // alone.
    EXPECT_EQ(fileIdentityOf(file), before);
    row.change();
    EXPECT_NE(fileIdentityOf(file), before);
  }
  // A directory can be examined but is not a regular file; the missing path fails in stat itself.
  EXPECT_EQ(fileIdentityOf(dir.path()), std::nullopt);
  EXPECT_EQ(fileIdentityOf(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace kq
