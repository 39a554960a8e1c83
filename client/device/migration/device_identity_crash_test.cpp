// The device id survives a crash: a child asking for the id is killed right after each durable
// write of the preferences file, then started again. Whatever write the kill followed, the
// restarted installation answers the id a clean run answers, with its tag, the decision reported
// once and no provisional id left.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client/device/testing/device_identity_crash.h"
#include "client/secure_storage/identity_storage.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

const std::string kX = "11111111111111111111111111111111";
const std::string kProvisional = "33333333333333333333333333333333";

enum class Start { decide, settle };

struct Outcome {
  std::string id;
  int writes = 0;
};

// The installation before the child's first start.
void seed(const std::filesystem::path& file, Start start) {
  test::CrashInstallation i(file);
  const std::string device = start == Start::decide ? kX : kProvisional;
  const ordered_json bundle = {{"storage_version", 2},
                               {"entries",
                                {{scopedEntryKey(test::kCrashAirport, device),
                                  {{"airport", test::kCrashAirport}, {"device", device}}}}}};
  test::waitFor(i.store().writeIdentitySlot(kKeyBundleSlot, bundle, false, std::nullopt));
  if (start == Start::settle) {
    test::waitFor(i.store().write("device_id", kX));
    test::waitFor(i.store().write("device_id_provisional", kProvisional));
  }
}

test::ChildRun run(const test::TempDir& dir, const std::filesystem::path& file, int killAt) {
  return test::runChild({KQ_DEVICE_IDENTITY_CRASH_CHILD, file.string(), std::to_string(killAt)}, dir.file("out"));
}

Outcome parse(const std::string& out) {
  std::smatch m;
  Outcome o;
  if (std::regex_search(out, m, std::regex("id=(\\S+)"))) o.id = m[1];
  if (std::regex_search(out, m, std::regex("writes=(\\d+)"))) o.writes = std::stoi(m[1]);
  return o;
}

void expectRecovered(Start start) {
  Outcome clean;
  {
    test::TempDir dir;
    const auto file = dir.file("shared_preferences.json");
    seed(file, start);
    const auto first = run(dir, file, 0);
    ASSERT_TRUE(first.succeeded()) << first.out;
    clean = parse(first.out);
  }
  EXPECT_EQ(clean.id, start == Start::decide ? kX : kProvisional);
  ASSERT_GT(clean.writes, 1);
  const char* report = start == Start::decide ? "device_id_recovered_from_bundle" : "device_id_provisional_settled";
  for (int killAt = 1; killAt <= clean.writes; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    const auto file = dir.file("shared_preferences.json");
    seed(file, start);
    const auto killed = run(dir, file, killAt);
    ASSERT_TRUE(killed.killed()) << killed.out;
    const auto again = run(dir, file, 0);
    ASSERT_TRUE(again.succeeded()) << again.out;
    EXPECT_EQ(parse(again.out).id, clean.id);

    test::CrashInstallation after(file);
    EXPECT_EQ(test::waitFor(after.store().read("device_id")), clean.id);
    EXPECT_EQ(test::waitFor(after.store().read("device_id_provisional")), std::nullopt);
    EXPECT_EQ(after.store().preferenceText("storage_meta_v1_device_id_tag"), after.store().diagTagFor(clean.id));
    int reports = 0;
    for (const auto& e : after.store().readDiagOutbox()) reports += e["reason"] == report;
    if (start == Start::decide) {
      EXPECT_EQ(reports, 1) << "the decision reported once";
    } else {
      // A kill after the settle's id and before its report: the restart finds the id settled.
      EXPECT_LE(reports, 1);
    }
  }
}

TEST(DeviceIdentityCrash, TheFirstDecisionIsTakenOnceWhateverWriteAKillFollows) { expectRecovered(Start::decide); }

TEST(DeviceIdentityCrash, AnInterruptedSettleSettlesToTheSameId) { expectRecovered(Start::settle); }

}  // namespace
}  // namespace kq
