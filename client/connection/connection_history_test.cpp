/*
 * The history helpers run here against a real SettingsService whose preferences file lies in a
 * temporary directory. A test either writes raw text under the history key or adds records through
 * the helper, then compares the decoded records, the service's own list and the stored JSON.
 * Calling init() again reads the store anew and stands for a restart. A listener counts
 * notifications, so a test can also show that a call changed nothing.
 */
#include "client/connection/connection_history.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
namespace keys = settings_keys;

// The date is the same for every entry, so the order seen in a test comes from the order of adding
// alone, and the node name tells entries apart. Its odd 123 milliseconds must survive saving for
// the comparison after a reload to hold.
TrafficLogRecord entry(const std::string& node, double upload = 1) {
  TrafficLogRecord record;
  record.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797491271123));
  record.node = node;
  record.uploadMb = upload;
  record.downloadMb = 2;
  record.durationSeconds = 30;
  record.protocol = "vmess";
  record.network = "tcp";
  return record;
}

class ConnectionHistoryTest : public ::testing::Test {
 protected:
  // Settings reach the store through the lambda, so `dir`, `prefs` and `settings` have to be
  // declared in that order. The record check is installed here because it must be in place before
  // init() loads the entries.
  ConnectionHistoryTest() : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
    useTrafficLogRecordCheck(settings);
    settings.addListener([this] { ++notified; });
  }
  void store(const std::string& text) { ASSERT_TRUE(prefs.setString(keys::kConnectionHistory, text)); }
  void init() { test::waitFor(settings.init()); }
  std::vector<std::string> nodes() const {
    std::vector<std::string> out;
    for (const auto& held : connectionHistoryRecords(settings)) out.push_back(held.record.node);
    return out;
  }
  // A missing key is read as JSON null, which has size 0 and equals no list.
  Json storedList() const { return Json::parse(prefs.getString(keys::kConnectionHistory).value_or("null")); }

  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  int notified = 0;
};

// Each bad entry is skipped with its own log line; the entries around it load in their order and
// the stored text is left as it was.
TEST_F(ConnectionHistoryTest, ABadStoredEntryCostsOnlyItself) {
  // The first four are not objects at all; the others are objects with one field of the wrong type
  // or, for the port 1e20, a number beyond any 64-bit integer.
  const char* bad[] = {
      R"("text")",
      R"(7)",
      R"(null)",
      R"([{"node":"nested"}])",
      R"({"node":"b","uploadMb":"1.5"})",
      R"({"node":"b","downloadMb":false})",
      R"({"node":"b","durationSeconds":"30"})",
      R"({"node":"b","port":"443"})",
      R"({"node":"b","port":1e20})",
      R"({"node":"b","accessLog":{"host":"x"}})",
      R"({"node":"b","accessLog":[1,2]})",
  };
  for (const char* shape : bad) {
    SCOPED_TRACE(shape);
    // For the shape 7 this gives [{"node":"a","uploadMb":1.5},7,{"node":"c"}], so a good entry
    // stands on either side of the bad one.
    const std::string text = std::string(R"([{"node":"a","uploadMb":1.5},)") + shape + R"(,{"node":"c"}])";
    store(text);
    // A new capture for each shape, opened before the load, so the single line counted below
    // belongs to this shape.
    test::LogCapture log;
    init();
    EXPECT_EQ(nodes(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(settings.connectionHistory().size(), 2u);
    EXPECT_EQ(log.count("[SettingsService] Skipped unparseable connection history record: "), 1u);
    EXPECT_EQ(prefs.getString(keys::kConnectionHistory), text);
  }
}

TEST_F(ConnectionHistoryTest, AnUnreadableKeyIsAnEmptyHistory) {
  // Unlike a bad entry, text that is not a JSON array costs the whole history. The sixth is a
  // string that merely contains brackets; the last lacks its closing bracket, and its complete
  // first entry is not rescued.
  for (const char* text : {"", "   ", "not json", "{\"node\":\"a\"}", "3", "\"[]\"", "[{\"node\":\"a\"}"}) {
    store(text);
    init();
    EXPECT_TRUE(settings.connectionHistory().empty()) << text;
  }
  ASSERT_TRUE(prefs.remove(keys::kConnectionHistory));
  init();
  EXPECT_TRUE(settings.connectionHistory().empty());
}

TEST_F(ConnectionHistoryTest, NewEntriesGoFirstAndTheNewest80AreKept) {
  init();
  // Taken after init(), so notifications made while loading do not count.
  const int base = notified;
  // Each entry goes in front of the one before, so the list runs from n79 down to n0 and is
  // exactly full.
  for (int i = 0; i < 80; ++i) test::waitFor(addConnectionHistory(settings, entry("n" + std::to_string(i))));
  EXPECT_EQ(settings.connectionHistory().size(), 80u);
  EXPECT_EQ(nodes().back(), "n0");
  test::waitFor(addConnectionHistory(settings, entry("newest")));
  const auto all = nodes();
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all.front(), "newest");
  EXPECT_EQ(all.back(), "n1");
  // One notification per add, 80 and then 1, including the add that pushed n0 out.
  EXPECT_EQ(notified, base + 81);

  // What was saved reads back the same after a restart.
  const Json saved = storedList();
  ASSERT_EQ(saved.size(), 80u);
  EXPECT_EQ(saved[0], entry("newest").toJson());
  // Reads the list back from the store, so the checks below no longer see what was held in memory.
  init();
  EXPECT_EQ(connectionHistoryRecords(settings).front().record, entry("newest"));
  EXPECT_EQ(nodes(), all);
}

TEST_F(ConnectionHistoryTest, DeletingAnEntryOutsideTheListChangesNothing) {
  init();
  for (int i = 0; i < 80; ++i) test::waitFor(addConnectionHistory(settings, entry("n" + std::to_string(i))));
  const Json before = storedList();
  const int notes = notified;
  // The last valid position is 79, so this is the first one outside.
  test::waitFor(settings.deleteConnectionHistoryAt(80));
  // The largest size_t, for which a bounds test written as index + 1 would wrap round to 0 and let
  // it through.
  test::waitFor(settings.deleteConnectionHistoryAt(static_cast<std::size_t>(-1)));
  EXPECT_EQ(settings.connectionHistory().size(), 80u);
  EXPECT_EQ(storedList(), before);
  EXPECT_EQ(notified, notes);

  // The list starts n79, n78, n77, so position 1 removes n78 and the two around it become
  // neighbours.
  test::waitFor(settings.deleteConnectionHistoryAt(1));
  const auto all = nodes();
  ASSERT_EQ(all.size(), 79u);
  EXPECT_EQ(all[0], "n79");
  EXPECT_EQ(all[1], "n77");
  EXPECT_EQ(storedList().size(), 79u);
  EXPECT_EQ(notified, notes + 1);
}

TEST_F(ConnectionHistoryTest, ClearingEmptiesTheListAndRemovesTheKey) {
  init();
  test::waitFor(addConnectionHistory(settings, entry("a")));
  ASSERT_TRUE(prefs.contains(keys::kConnectionHistory));
  const int notes = notified;
  test::waitFor(settings.clearConnectionHistory());
  EXPECT_TRUE(settings.connectionHistory().empty());
  // The key itself goes, rather than staying behind with an empty list, and the reload below
  // accepts its absence.
  EXPECT_FALSE(prefs.contains(keys::kConnectionHistory));
  EXPECT_EQ(notified, notes + 1);
  init();
  EXPECT_TRUE(settings.connectionHistory().empty());
}

}  // namespace
}  // namespace kq
