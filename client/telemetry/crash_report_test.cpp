/*
 * Runs the crash reports against a real temporary folder, a hand-moved clock and a fake panel,
 * then checks the files left on disk, the parameters the panel got and the log lines. Most fixture
 * tests build a service from `environment()`, capture through it and parse the folder again; the
 * upload tests go on to `uploadPending()` and look at what remains. Plain tests cover the free
 * functions and the redactor, which need neither folder nor clock. Dedupe memory belongs to one
 * service object, so a test that wants a repeat written either moves the clock or builds another
 * service.
 */
#include "client/telemetry/crash_report.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Services are locals of the test bodies, so they are destroyed before these members, which they
// reach through the clock reference and the captured `this`.
class CrashReportTest : public ::testing::Test {
 protected:
  // The lambdas read the fixture when called, not when built, so a test can flip `failUploads`
  // after its service exists. `tunnelActive` and `secureStoreTrouble` stay empty; tests that need
  // a tunnel answer set it on the returned copy.
  CrashReportEnvironment environment() {
    CrashReportEnvironment env;
    env.folder = dir.path() / "crash_logs";
    env.platform = "linux";
    env.deviceId = [this] { return deviceId; };
    env.osVersion = [] { return std::string("Debian 12"); };
    env.uploadParams = [](const json& report, const std::string& device, const std::string& platform) {
      json params = report;
      params["device_id"] = device;
      params["os_type"] = platform;
      return params;
    };
    env.reportCrash = [this](json params) -> QCoro::Task<json> {
      // Recorded before the failure is raised, so `sent` counts attempts, including those the
      // panel refused.
      sent.push_back(params);
      if (failUploads) throw StateError("panel down");
      co_return json{{"accepted", 1}};
    };
    return env;
  }

  // Parses every entry of the folder, so it suits only tests whose folder exists and holds nothing
  // but JSON. Directory iteration has no defined order; sorting by path makes the indexes
  // repeatable.
  std::vector<json> files() const {
    std::vector<json> out;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir.path() / "crash_logs")) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) out.push_back(json::parse(*readFileBytes(path)));
    return out;
  }

  bool capture(CrashReportService& service, CrashCapture report) { return test::waitFor(service.capture(std::move(report))); }

  test::TempDir dir;
  test::FakeClock clock;
  std::string deviceId = "dev-1";
  std::vector<json> sent;
  bool failUploads = false;
};

TEST_F(CrashReportTest, RecordKeepsItsKeyOrderInAPrivateFile) {
  CrashReportService service(environment(), clock);
  ASSERT_TRUE(capture(service, {"zone_error", "boom", "at main", {{"k", "v"}}, std::string("trail")}));
  const auto docs = files();
  ASSERT_EQ(docs.size(), 1u);
  std::vector<std::string> keys;
  // An ordered_json iterates in insertion order, so the exact list below pins the record order as
  // well as the set of keys.
  for (const auto& [key, value] : docs[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("crash_type", "stack_trace", "error_message", "app_version", "build_number",
                                           "build_commit", "core_hash", "platform", "os_version", "device_id", "timestamp",
                                           "breadcrumbs", "extra", "crash_id"));
  EXPECT_EQ(docs[0]["device_id"], "dev-1");
  EXPECT_EQ(docs[0]["timestamp"], std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  const std::string id = docs[0]["crash_id"];
  // The suffix is 0 because this is the first capture of a fresh service, whose counter starts
  // there.
  EXPECT_THAT(id, ::testing::MatchesRegex("crash_[0-9]+_0"));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "crash_logs").c_str(), &st), 0);
  // The mask drops the file-type bits of `st_mode`, leaving the permissions: owner only, for the
  // folder and for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "crash_logs" / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashReportTest, NoMessageIsNullAndEmptyPartsAreLeftOut) {
  CrashReportService service(environment(), clock);
  // The last argument is a set but empty text, which replaces the breadcrumb trail and is then
  // left out. Passing `{}` instead would mean "not set" and let the trail in.
  ASSERT_TRUE(capture(service, {"platform_error", "", "", json::object(), std::string()}));
  const auto doc = files().at(0);
  EXPECT_TRUE(doc["error_message"].is_null());
  EXPECT_FALSE(doc.contains("breadcrumbs"));
  EXPECT_FALSE(doc.contains("extra"));
  EXPECT_FALSE(doc.contains("tunnel_connected"));
}

TEST_F(CrashReportTest, RepeatsInsideTheWindowAreNotWritten) {
  CrashReportService service(environment(), clock);
  // The three zone_error messages differ only after these 80 characters, so they count as one
  // crash. The leading blanks of the second must not matter either.
  const std::string head(80, 'x');
  test::LogCapture log;
  // `{}` for the extra map gives a null JSON value, not the member's default empty object, so a
  // capture has to accept null as "no fields".
  ASSERT_TRUE(capture(service, {"zone_error", head + "first", "", {}, {}}));
  clock.advance(10s);
  EXPECT_TRUE(capture(service, {"zone_error", "  " + head + "second", "", {}, {}}));
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(log.count("[CrashReport] Deduped repeat crash within window: zone_error"), 1u);
  // Now 61 s after the first capture but only 51 s after the repeat. The third is written, which
  // shows that a repeat does not extend the 60 s window.
  clock.advance(51s);
  EXPECT_TRUE(capture(service, {"zone_error", head + "third", "", {}, {}}));
  // Same message head, other crash type: the type is part of what makes a repeat, so this is the
  // third file.
  EXPECT_TRUE(capture(service, {"platform_error", head, "", {}, {}}));
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(CrashReportTest, TextsAreCutAtTheirLimits) {
  struct Case {
    std::size_t length;
    bool cut;
  };
  for (const Case c : {Case{2048, false}, Case{2049, true}}) {
    test::TempDir own;
    auto env = environment();
    env.folder = own.path();
    // Both messages begin with the same 80 letters, so a shared service would treat the second as
    // a repeat. A service and folder for each case also make the report the first pending one.
    CrashReportService service(env, clock);
    const std::string message(c.length, 'm');
    ASSERT_TRUE(capture(service, {"zone_error", message, std::string(5000, 's'), {}, {}}));
    const auto path = service.pendingReports().at(0);
    const auto doc = json::parse(*readFileBytes(path));
    EXPECT_EQ(doc["error_message"], c.cut ? std::string(2048, 'm') + "...[truncated]" : message) << c.length;
    EXPECT_EQ(doc["stack_trace"], std::string(4096, 's') + "...[truncated]");
  }
}

// Cut first, a detail that straddles the limit would lose the end its pattern needs and stay.
TEST_F(CrashReportTest, ADetailAtTheCutIsRedactedWhole) {
  CrashReportService service(environment(), clock);
  const std::string mail = "canary.user@example.org";
  // The address has 23 characters. Cutting the message at 2048 first would leave "canary.u", which
  // no longer looks like an address; redacted first, it is 2039 + 1 + 7 = 2047 long and needs no
  // cut. The stack comes to 4092 of 4096 and the extra value to exactly 512 of 512.
  ASSERT_TRUE(capture(service, {"zone_error", std::string(2039, 'm') + " " + mail, std::string(4084, 's') + " " + mail,
                                {{"v", std::string(504, 'v') + " " + mail}}, std::string()}));
  const auto doc = files().at(0);
  for (const char* key : {"error_message", "stack_trace"}) {
    EXPECT_EQ(doc[key].get<std::string>().find("canary"), std::string::npos) << key;
    EXPECT_NE(doc[key].get<std::string>().find("<EMAIL>"), std::string::npos) << key;
  }
  EXPECT_EQ(doc["extra"]["v"].get<std::string>().find("canary"), std::string::npos);
  EXPECT_EQ(doc["error_message"], std::string(2039, 'm') + " <EMAIL>");
}

TEST_F(CrashReportTest, TheTenthPendingReportMakesRoomByPathOrder) {
  fs::create_directories(dir.path() / "crash_logs");
  // The numbers all have three digits, so path order equals numeric order and crash_100 is the
  // first to go. One deletion and one new file keep the count at ten.
  for (int i = 0; i < 10; ++i) writeFileAtomic(dir.path() / "crash_logs" / ("crash_" + std::to_string(100 + i) + "_0.json"), "{}");
  CrashReportService service(environment(), clock);
  ASSERT_TRUE(capture(service, {"zone_error", "new", "", {}, {}}));
  EXPECT_FALSE(fs::exists(dir.path() / "crash_logs" / "crash_100_0.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "crash_logs" / "crash_101_0.json"));
  EXPECT_EQ(service.pendingReports().size(), 10u);
}

TEST_F(CrashReportTest, AWriteFailureAnswersFalse) {
  // A regular file under the folder's name makes it impossible to create the folder or write into
  // it, whatever rights the test runs with.
  writeFileAtomic(dir.path() / "crash_logs", "a file where the folder should be");
  CrashReportService service(environment(), clock);
  test::LogCapture log;
  EXPECT_FALSE(capture(service, {"zone_error", "boom", "", {}, {}}));
  EXPECT_EQ(log.count("[CrashReport] Failed to record crash: "), 1u);
}

TEST_F(CrashReportTest, TheProcessReportIsTheInstalledOneAndNoneRecordsNothing) {
  const CrashCapture report{"uncaught_error", "boom", "", json::object(), {}};
  CrashReport::setInstance(nullptr);
  EXPECT_FALSE(test::waitFor(CrashReport::instance().capture(report)));
  EXPECT_FALSE(fs::exists(dir.path() / "crash_logs"));
  CrashReportService service(environment(), clock);
  CrashReport::setInstance(&service);
  EXPECT_TRUE(test::waitFor(CrashReport::instance().capture(report)));
  EXPECT_EQ(service.pendingReports().size(), 1u);
  // The slot holds a bare pointer and `service` dies at the end of this scope, so it must be
  // cleared here or later users of `instance()` would reach a destroyed object.
  CrashReport::setInstance(nullptr);
}

TEST_F(CrashReportTest, TunnelStateIsBoundedAndOptional) {
  {
    auto env = environment();
    Completer<bool> never;
    env.tunnelActive = [&]() -> QCoro::Task<bool> { co_return co_await never.future(); };
    CrashReportService service(env, clock);
    // The task is kept rather than awaited, because the tunnel never answers by itself: only
    // moving the clock by 500 ms lets the capture give up and record false.
    auto task = service.capture({"zone_error", "hang", "", {}, {}});
    clock.advance(500ms);
    EXPECT_TRUE(test::waitFor(std::move(task)));
    EXPECT_EQ(files().at(0)["tunnel_connected"], false);
    // Lets the suspended tunnel coroutine finish while the completer it refers to still exists;
    // the report is already written by then.
    never.complete(true);
  }
  // Empties the folder so that `files().at(0)` below is the second service's report.
  fs::remove_all(dir.path() / "crash_logs");
  {
    auto env = environment();
    // The unreachable co_return makes this lambda a coroutine. The error is therefore stored in
    // the task and raised where it is awaited, not at the call.
    env.tunnelActive = []() -> QCoro::Task<bool> {
      throw StateError("no tunnel");
      co_return true;
    };
    CrashReportService service(env, clock);
    test::LogCapture log;
    EXPECT_TRUE(capture(service, {"zone_error", "throws", "", {}, {}}));
    EXPECT_FALSE(files().at(0).contains("tunnel_connected"));
    EXPECT_EQ(log.count("[CrashReport] Failed to check tunnel status: "), 1u);
  }
}

TEST_F(CrashReportTest, ConcurrentCapturesGetTheirOwnFiles) {
  auto env = environment();
  Completer<bool> gate;
  env.tunnelActive = [&]() -> QCoro::Task<bool> { co_return co_await gate.future(); };
  CrashReportService service(env, clock);
  auto first = service.capture({"zone_error", "one", "", {}, {}});
  auto second = service.capture({"zone_error", "two", "", {}, {}});
  // Repeats the first while that one is still held at the gate with nothing on disk, so the dedupe
  // cannot rely on finished files. The clock is not advanced between the captures either, so time
  // alone could not keep the two file names apart.
  auto repeat = service.capture({"zone_error", "one", "", {}, {}});
  gate.complete(true);
  EXPECT_TRUE(test::waitFor(std::move(first)));
  EXPECT_TRUE(test::waitFor(std::move(second)));
  EXPECT_TRUE(test::waitFor(std::move(repeat)));
  EXPECT_EQ(files().size(), 2u);
}

TEST(CrashRedactor, ReplacesWhatIdentifiesAUser) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Home folders come out in one form whatever the input: drive D becomes C, and /home becomes
  // /Users. Bare nine-digit numbers count as phones, but long digit runs on stack-frame lines,
  // build ids and 0x numbers stay, since symbolising needs them. The case with several lines
  // checks that a frame protects only its own line.
  const Case cases[] = {
      {"mail jo.doe+x@example.co.uk now", "mail <EMAIL> now"},
      {"peer 10.0.0.12:443", "peer <IP>:443"},
      {"v6 2001:0db8:85a3:0000:0000:8a2e:0370:7334 end", "v6 <IPv6> end"},
      {"at D:\\Users\\alice\\AppData\\app.dll", "at C:\\Users\\<USER>\\AppData\\app.dll"},
      {"at /home/bob/.local/app", "at /Users/<USER>/.local/app"},
      {"Token = abc123 rest", "<REDACTED> rest"},
      {"id 123E4567-E89B-12D3-A456-426614174000", "id <UUID>"},
      {"call +44 2071234567 now", "call <PHONE> now"},
      {"count 123456789", "count <PHONE>"},
      {"#01 abs 0000007f12345678 virt 0000000000123456 _kDartIsolate", "#01 abs 0000007f12345678 virt 0000000000123456 _kDartIsolate"},
      {"build_id: '0123456789abcdef0123456789abcdef'", "build_id: '0123456789abcdef0123456789abcdef'"},
      {"vm_dso_base: 7f12345678 at 0x1234567890", "vm_dso_base: 7f12345678 at 0x1234567890"},
      {"frame\n  #2 abs 0000007f12345678 virt 0000000000123456 x\nn 987654321", "frame\n  #2 abs 0000007f12345678 virt 0000000000123456 x\nn <PHONE>"},
      {"plain text stays", "plain text stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashReport::redact(c.in), c.out) << c.in;
}

TEST(CrashExtra, PriorityKeysFirstThenCutToSixtyFourKeys) {
  json extra = json::object();
  // With the two keys below there are 72. The priority keys take two of the 64 places, leaving 62
  // for k0 to k61. `kill_class` precedes `brand` although added later, so the priority list sets
  // their order.
  for (int i = 0; i < 70; ++i) extra["k" + std::to_string(i)] = i;
  extra["brand"] = "b";
  extra["kill_class"] = "oom";
  const json out = sanitizeCrashExtra(extra, std::nullopt);
  ASSERT_EQ(out.size(), 64u);
  auto it = out.begin();
  EXPECT_EQ(it.key(), "kill_class");
  EXPECT_EQ((++it).key(), "brand");
  EXPECT_EQ((++it).key(), "k0");
  EXPECT_FALSE(out.contains("k62"));
  EXPECT_TRUE(out.contains("k61"));
}

TEST(CrashExtra, BoundsBytesDepthItemsAndTexts) {
  json extra = json::object();
  // Each entry takes about 510 bytes of JSON, so 40 of them exceed 16384 and only some 32 can fit;
  // the later keys are the ones dropped.
  for (int i = 0; i < 40; ++i) extra["big" + std::to_string(i)] = std::string(500, 'a');
  json out = sanitizeCrashExtra(extra, std::nullopt);
  EXPECT_LE(out.dump().size(), 16384u);
  EXPECT_TRUE(out.contains("big0"));
  EXPECT_FALSE(out.contains("big39"));

  json nested{{"a", {{"b", {{"c", {{"d", 1}}}, {"t", "kept"}}}}},
              {"list", json::array()},
              {"long", std::string(600, 'z')},
              {std::string(70, 'K'), "key cut"},
              {"mail", "x@example.com"}};
  for (int i = 0; i < 40; ++i) nested["list"].push_back(i);
  out = sanitizeCrashExtra(nested, std::nullopt);
  // The objects under `a` and `b` survive, and the next one down is replaced by a note. The text
  // `t` at that same depth is kept, as only containers are omitted.
  EXPECT_EQ(out["a"]["b"]["c"], "[nested data omitted]");
  EXPECT_EQ(out["a"]["b"]["t"], "kept");
  EXPECT_EQ(out["list"].size(), 32u);
  EXPECT_EQ(out["long"], std::string(512, 'z') + "...[truncated]");
  EXPECT_TRUE(out.contains(std::string(64, 'K') + "...[truncated]"));
  EXPECT_EQ(out["mail"], "<EMAIL>");
}

TEST(CrashExtra, StoreTroubleListsTheNewestWarningsThatFit) {
  SecureStoreTrouble trouble{"mode=file id=-", {{"old", 1}, {"mid", 3}, {"new", 1}}, "launch-7"};
  json out = sanitizeCrashExtra(json::object(), trouble);
  EXPECT_EQ(out["secure_storage_state"], "mode=file id=- events=old mid(x3) new");
  EXPECT_EQ(out["launch_id"], "launch-7");

  // The two newest give 277 characters in all; adding the 300-letter one would make 578, past the
  // 512 an extra text may have. The oldest is dropped whole, and the rest stay oldest first.
  trouble.warnings = {{std::string(300, 'o'), 1}, {std::string(150, 'n'), 1}, {std::string(100, 'w'), 2}};
  out = sanitizeCrashExtra(json::object(), trouble);
  EXPECT_EQ(out["secure_storage_state"], "mode=file id=- events=" + std::string(150, 'n') + " " + std::string(100, 'w') + "(x2)");

  // Keys the caller already gave win over the store's.
  out = sanitizeCrashExtra(json{{"secure_storage_state", "given"}, {"launch_id", "mine"}}, trouble);
  EXPECT_EQ(out["secure_storage_state"], "given");
  EXPECT_EQ(out["launch_id"], "mine");
}

TEST_F(CrashReportTest, UploadDeletesWhatThePanelTookAndKeepsTheRest) {
  fs::create_directories(dir.path() / "crash_logs");
  // One of the earlier local queue: no crash id, ISO time.
  writeFileAtomic(dir.path() / "crash_logs" / "report_1765000000000000_0.json",
                  R"({"v":1,"crash_type":"startup_timeout","timestamp":"2026-12-14T17:17:11.123Z","error_message":"late"})");
  writeFileAtomic(dir.path() / "crash_logs" / "crash_5_0.json", "{not json");
  writeFileAtomic(dir.path() / "crash_logs" / "notes.txt", "ignored");
  CrashReportService service(environment(), clock);
  ASSERT_TRUE(capture(service, {"zone_error", "boom", "", {}, {}}));
  test::LogCapture log;
  test::waitFor(service.uploadPending());
  ASSERT_EQ(sent.size(), 2u);
  // Looked up by type so that the test does not depend on the order of sending.
  const auto legacy = std::find_if(sent.begin(), sent.end(), [](const json& s) { return s["crash_type"] == "startup_timeout"; });
  ASSERT_NE(legacy, sent.end());
  EXPECT_EQ((*legacy)["crash_id"], "report_1765000000000000_0");
  // The fraction of the ISO time is dropped: 17:17:11.123 becomes the whole second.
  EXPECT_EQ((*legacy)["timestamp"], 1797268631);
  EXPECT_EQ((*legacy)["device_id"], "dev-1");
  EXPECT_EQ((*legacy)["os_type"], "linux");
  EXPECT_EQ(log.count("[CrashReport] Failed to upload report "), 1u);
  const auto left = service.pendingReports();
  ASSERT_EQ(left.size(), 1u);
  // The unreadable file fails alone: it is logged once and stays, while the reports around it are
  // still sent and deleted.
  EXPECT_EQ(left[0].filename(), "crash_5_0.json");
  EXPECT_TRUE(fs::exists(dir.path() / "crash_logs" / "notes.txt"));
}

TEST(PendingReport, TheEarlierQueuesReportsAreBoundedAndRedactedAsACaptureIs) {
  const std::string longStack = "at /home/ann/app\n" + std::string(5000, 's');
  // The limit applies to the redacted text: this head is 21 characters long, so 4075 letters
  // follow it before the cut mark.
  const std::string redactedHead = "at /Users/<USER>/app\n";
  struct Case {
    const char* name;
    std::string stored;
    std::string stem;
    json sent;
  };
  // The stem decides the treatment: "report_" files are rebuilt from known fields, dropping `v`,
  // `device_id` and `logs`, while "crash_" files pass through, even with an address in them. A
  // stored crash id wins over the file name. Wrong kinds fall back to "unknown" or an empty stack,
  // or are left out; an object as message becomes its redacted JSON text.
  const Case cases[] = {
      {"clear texts of the earlier queue",
       R"({"v":1,"crash_type":"zone_error","timestamp":"2026-12-14T17:17:11Z","error_message":"for ann@example.org",)"
       R"("stack_trace":"at C:\\Users\\Ann\\app.dll","extra":{"peer":"10.1.2.3","ann@example.org":1},)"
       R"("breadcrumbs":"[network] token=abc","device_id":"foreign","logs":"ann@example.org"})",
       "report_1_0",
       {{"crash_type", "zone_error"}, {"stack_trace", "at C:\\Users\\<USER>\\app.dll"}, {"error_message", "for <EMAIL>"},
        {"timestamp", 1797268631}, {"breadcrumbs", "[network] <REDACTED>"},
        {"extra", {{"peer", "<IP>"}, {"<EMAIL>", 1}}}, {"crash_id", "report_1_0"}}},
      {"unbounded texts and nesting",
       json{{"crash_type", "plomtar_error"}, {"stack_trace", longStack}, {"error_message", ""},
            {"extra", {{"a", {{"b", {{"c", {{"d", 1}}}}}}}}}}.dump(),
       "report_2_0",
       {{"crash_type", "plomtar_error"},
        {"stack_trace", redactedHead + std::string(4096 - redactedHead.size(), 's') + "...[truncated]"},
        {"error_message", nullptr}, {"extra", {{"a", {{"b", {{"c", "[nested data omitted]"}}}}}}},
        {"crash_id", "report_2_0"}}},
      {"fields of the wrong kind",
       R"({"crash_type":7,"timestamp":"yesterday","error_message":{"user":"ann@example.org"},"extra":"x"})", "report_3_0",
       {{"crash_type", "unknown"}, {"stack_trace", ""}, {"error_message", R"({"user":"<EMAIL>"})"},
        {"crash_id", "report_3_0"}}},
      {"a report of this queue goes as written", R"({"crash_type":"zone_error","crash_id":"crash_9_0","x":"ann@example.org"})",
       "crash_9_1", {{"crash_type", "zone_error"}, {"crash_id", "crash_9_0"}, {"x", "ann@example.org"}}},
      {"one without its id takes the file's", R"({"crash_type":"zone_error","timestamp":5})", "crash_9_2",
       {{"crash_type", "zone_error"}, {"timestamp", 5}, {"crash_id", "crash_9_2"}}},
  };
  // Equality of ordered_json objects depends on key order, so the expected values also fix the
  // order of the fields.
  for (const auto& c : cases) EXPECT_EQ(readPendingReport(c.stored, c.stem), c.sent) << c.name;
  // The first and third are valid JSON but not objects; the other two do not parse at all.
  for (const char* bad : {"[1]", "{not json", "\"text\"", ""})
    EXPECT_ANY_THROW((void)readPendingReport(bad, "report_4_0")) << bad;
}

TEST_F(CrashReportTest, AFailedUploadKeepsTheReport) {
  CrashReportService service(environment(), clock);
  ASSERT_TRUE(capture(service, {"zone_error", "boom", "", {}, {}}));
  failUploads = true;
  test::LogCapture log;
  test::waitFor(service.uploadPending());
  EXPECT_EQ(service.pendingReports().size(), 1u);
  EXPECT_EQ(log.count("[CrashReport] Upload failed: "), 1u);
  failUploads = false;
  test::waitFor(service.uploadPending());
  EXPECT_TRUE(service.pendingReports().empty());
  // The line belongs to a run that finds nothing at its start, not to one that has just emptied
  // the folder; the next run logs it.
  EXPECT_EQ(log.count("[CrashReport] No pending reports"), 0u);
  test::waitFor(service.uploadPending());
  EXPECT_EQ(log.count("[CrashReport] No pending reports"), 1u);
}

TEST_F(CrashReportTest, CleanupDeletesOnlyReportsOlderThanSevenDays) {
  CrashReportService service(environment(), clock);
  ASSERT_TRUE(capture(service, {"zone_error", "new", "", {}, {}}));
  const auto old = dir.path() / "crash_logs" / "crash_1_0.json";
  writeFileAtomic(old, "{}");
  // One hour past the seven-day limit, measured from the fake clock. The conversion is needed
  // because file times use their own clock with its own epoch.
  fs::last_write_time(old, std::chrono::file_clock::from_sys(clock.now() - std::chrono::hours(24 * 7 + 1)));
  service.cleanupOld();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(service.pendingReports().size(), 1u);
}

}  // namespace
}  // namespace kq
