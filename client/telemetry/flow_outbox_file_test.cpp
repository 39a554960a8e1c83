/*
 * These tests run the flow outbox against real files in a temporary directory. Most seed the file,
 * either through putPending or by sealing a hand-made document straight onto disk, then read the
 * result back with load(). Because the outbox's state lives in the file, a second FlowOutboxFile
 * on the same path can watch or interrupt a write while the first one reads what was left.
 * Refusals are checked by exact message, and after refused stores the file's bytes are compared as
 * well.
 */
#include "client/telemetry/flow_outbox_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/flow_batch.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kScopeA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kScopeB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::vector<std::uint8_t> kKey(32, 7);

// The buffer takes 32 hex digits and the terminating NUL. The index is shifted by one, so index 0
// gives 31 zeros and a 1, and no index from 0 up gives the all-zero id.
std::string fileFlowId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// Covers the ids from first to first + count - 1: with the default count, 0 yields ids 0 and 1,
// and 5 yields 5 and 6, so those two batches share no flow. The result has passed
// validateFlowBatch, which putPending and replacePending require.
json batch(const std::string& scope, int first, int count = 2) {
  json flows = json::array();
  for (int i = first; i < first + count; ++i) flows.push_back({{"flow_id", fileFlowId(i)}, {"close_unix_ms", 1000 + i}});
  FlowBatchContext c;
  c.accountScope = scope;
  c.acknowledgementAvailable = true;
  return validateFlowBatch(buildBatch(json{{"flows", flows}}.dump(), c)->toJson());
}

// Member order matters: file is built from dir, and outbox from file, so each must be declared
// after the one it uses.
struct Outbox {
  test::TempDir dir;
  fs::path file = dir.path() / "logs" / "flow-observability-outbox.enc";
  FlowOutboxFile outbox{file, kKey};
  fs::path side(const char* suffix) const { return file.string() + suffix; }
  // Bypasses the outbox's own write, so a test can plant documents the outbox would not produce,
  // or side files without a main file. The temporary stream closes at the end of its statement, so
  // the bytes are on disk before the next load.
  void writeDocument(const json& doc, const fs::path& where) const {
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary) << sealLogLine(doc.dump(), kKey) << "\n";
  }
};

TEST(FlowOutboxFile, PutAcknowledgeAndReadBack) {
  Outbox o;
  EXPECT_TRUE(o.outbox.load().nothingStored());
  const auto first = batch(kScopeA, 0);
  o.outbox.putPending(first);
  auto state = o.outbox.load();
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->dump(), first.dump());
  EXPECT_EQ(state.scope, kScopeA);

  o.outbox.acknowledge(first["payload_id"].get<std::string>());
  o.outbox.acknowledge("anything");  // nothing pending: nothing happens
  state = o.outbox.load();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.acknowledgedKeys, (std::vector<std::string>{fileFlowId(0) + ":1", fileFlowId(1) + ":1"}));
  EXPECT_EQ(state.scope, kScopeA);
  EXPECT_FALSE(fs::exists(o.side(".tmp")));
  EXPECT_FALSE(fs::exists(o.side(".bak")));
}

TEST(FlowOutboxFile, RefusedStoresLeaveTheFileAsItWas) {
  Outbox o;
  const auto pending = batch(kScopeA, 0);
  o.outbox.putPending(pending);
  const auto before = readFileBytes(o.file);
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  // All rows share one outbox, so each depends on the earlier refusals having changed nothing. The
  // first row differs from the pending batch in both scope and flows, which pins that the scope is
  // reported first. The third has the right batch but the wrong expected id, the fourth the right
  // id but another scope.
  const std::vector<Row> rows{
      {[&] { o.outbox.putPending(batch(kScopeB, 5)); }, "flow observability account scope changed"},
      {[&] { o.outbox.putPending(batch(kScopeA, 5)); }, "a different flow observability batch is pending"},
      {[&] { o.outbox.replacePending("other", batch(kScopeA, 0)); }, "flow pending batch changed during redaction"},
      {[&] { o.outbox.replacePending(pending["payload_id"], batch(kScopeB, 0)); },
       "flow pending batch changed during redaction"},
      {[&] { o.outbox.acknowledge("other"); }, "flow acknowledgement does not match pending batch"},
  };
  for (const auto& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), row.message);
    }
    EXPECT_EQ(readFileBytes(o.file), before) << row.message;
  }
  // The identical batch again is not written at all.
  bool wrote = false;
  // The hook runs at the steps of a write, so a flag still false shows that no step was reached.
  FlowOutboxFile watched(o.file, kKey, [&](FlowOutboxFile::Step) { wrote = true; });
  watched.putPending(pending);
  EXPECT_FALSE(wrote);
  // After an acknowledgement another account's state may not be stored over this one's keys.
  o.outbox.acknowledge(pending["payload_id"]);
  EXPECT_THROW(o.outbox.putPending(batch(kScopeB, 9)), StateError);
}

TEST(FlowOutboxFile, OlderAndForeignStateReadsAsLegacyUnscoped) {
  Outbox o;
  // A bare id reads as revision-like key ":1", an id that already has a suffix keeps it, and the
  // entries that are neither are dropped without failing the read.
  o.writeDocument({{"v", 1}, {"acknowledged_flow_ids", json::array({fileFlowId(0), fileFlowId(1) + ":3", "junk", 4})}}, o.file);
  auto state = o.outbox.load();
  EXPECT_EQ(state.scope, kFlowLegacyUnscoped);
  EXPECT_EQ(state.acknowledgedKeys, (std::vector<std::string>{fileFlowId(0) + ":1", fileFlowId(1) + ":3"}));

  // The batch belongs to one scope and the document names another, so the batch is dropped and
  // neither scope is trusted.
  o.writeDocument({{"v", 1}, {"pending", batch(kScopeB, 0)}, {"account_scope", kScopeA}}, o.file);
  state = o.outbox.load();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.scope, kFlowLegacyUnscoped);

  o.writeDocument({{"v", 1}, {"pending", nullptr}, {"acknowledged_record_keys", json::array()}, {"account_scope", kScopeA}},
                  o.file);
  EXPECT_EQ(o.outbox.load().scope, kScopeA);
}

TEST(FlowOutboxFile, TheNewestAcknowledgedKeysAreKept) {
  Outbox o;
  json keys = json::array();
  // Seeded ids start at index 1000 to stay clear of the batch's 0 and 1. With 4095 + 2 = 4097 keys
  // and 4096 kept, only the oldest, index 1000, falls out, leaving 1001 in front.
  for (int i = 0; i < 4095; ++i) keys.push_back(fileFlowId(1000 + i) + ":1");
  o.writeDocument({{"v", 1}, {"pending", nullptr}, {"acknowledged_record_keys", keys}, {"account_scope", kScopeA}}, o.file);
  const auto pending = batch(kScopeA, 0);  // two keys: 4097 in all
  o.outbox.putPending(pending);
  o.outbox.acknowledge(pending["payload_id"]);
  const auto state = o.outbox.load();
  ASSERT_EQ(state.acknowledgedKeys.size(), 4096u);
  EXPECT_EQ(state.acknowledgedKeys.front(), fileFlowId(1001) + ":1");
  EXPECT_EQ(state.acknowledgedKeys.back(), fileFlowId(1) + ":1");
}

TEST(FlowOutboxFile, SideFilesLeftByAnInterruptedWriteAreResolved) {
  const json oldDoc = {{"v", 1}, {"pending", nullptr}, {"acknowledged_record_keys", json::array({fileFlowId(1) + ":1"})},
                       {"account_scope", kScopeA}};
  const json newDoc = {{"v", 1}, {"pending", nullptr}, {"acknowledged_record_keys", json::array({fileFlowId(2) + ":1"})},
                       {"account_scope", kScopeA}};
  struct Row {
    const char* name;
    bool file, tmp, bak;
    std::optional<std::string> key;  // what reads back
  };
  // The old document holds key 2's predecessor, index 1, and the new one index 2, so the key read
  // back tells which copy won. A main file that is present beats both side files.
  const std::vector<Row> rows{
      {"tmp only", false, true, false, fileFlowId(2) + ":1"},
      {"bak only", false, false, true, fileFlowId(1) + ":1"},
      {"tmp and bak: the tmp is the newer copy", false, true, true, fileFlowId(2) + ":1"},
      {"file with both side files", true, true, true, fileFlowId(1) + ":1"},
  };
  for (const auto& row : rows) {
    Outbox o;
    if (row.file) o.writeDocument(oldDoc, o.file);
    if (row.tmp) o.writeDocument(newDoc, o.side(".tmp"));
    if (row.bak) o.writeDocument(oldDoc, o.side(".bak"));
    const auto state = o.outbox.load();
    ASSERT_EQ(state.acknowledgedKeys.size(), 1u) << row.name;
    EXPECT_EQ(state.acknowledgedKeys[0], *row.key) << row.name;
    EXPECT_TRUE(fs::exists(o.file)) << row.name;
    EXPECT_FALSE(fs::exists(o.side(".tmp"))) << row.name;
    EXPECT_FALSE(fs::exists(o.side(".bak"))) << row.name;
  }
}

TEST(FlowOutboxFile, AWriteStoppedAtAnyStepLosesNothing) {
  for (auto stop : {FlowOutboxFile::Step::tmpWritten, FlowOutboxFile::Step::fileMovedToBak,
                    FlowOutboxFile::Step::tmpMovedToFile}) {
    Outbox o;
    const auto pending = batch(kScopeA, 0);
    o.outbox.putPending(pending);
    // Throwing from the hook abandons the write right after that step, leaving the files as a
    // crash there would.
    FlowOutboxFile stopping(o.file, kKey, [stop](FlowOutboxFile::Step s) {
      if (s == stop) throw std::runtime_error("stopped");
    });
    EXPECT_THROW(stopping.acknowledge(pending["payload_id"]), std::runtime_error);
    const auto state = o.outbox.load();
    // Before the new file is in, the old state (still pending) reads back; after, the new one.
    const bool newer = stop != FlowOutboxFile::Step::tmpWritten;
    // Stopped at tmpWritten, the main file still exists and wins, so the batch is pending. Stopped
    // at fileMovedToBak, only the side files remain and the newer tmp is taken; at tmpMovedToFile
    // the new file is already in place.
    EXPECT_EQ(state.pending.has_value(), !newer) << static_cast<int>(stop);
    EXPECT_EQ(state.acknowledgedKeys.size(), newer ? 2u : 0u) << static_cast<int>(stop);
    EXPECT_FALSE(fs::exists(o.side(".tmp")));
    EXPECT_FALSE(fs::exists(o.side(".bak")));
  }
}

TEST(FlowOutboxFile, AnUnreadableFileFailsEveryReadUntilReset) {
  struct Row {
    const char* name;
    std::function<void(Outbox&)> damage;
    std::string message;
  };
  const std::vector<Row> rows{
      {"another key", [](Outbox& o) {
         fs::create_directories(o.file.parent_path());
         std::ofstream(o.file) << sealLogLine(R"({"v":1})", std::vector<std::uint8_t>(32, 1)) << "\n";
       }, "flow observability outbox authentication failed"},
      {"not sealed", [](Outbox& o) {
         fs::create_directories(o.file.parent_path());
         std::ofstream(o.file) << "{\"v\":1}\n";
       }, "flow observability outbox authentication failed"},
      {"version 2", [](Outbox& o) { o.writeDocument({{"v", 2}}, o.file); }, "unsupported flow observability outbox state"},
      {"not an object", [](Outbox& o) { o.writeDocument(json::array(), o.file); }, "unsupported flow observability outbox state"},
      {"too large", [](Outbox& o) {
         fs::create_directories(o.file.parent_path());
         // One byte over the limit. The content is not sealed either, so the expected message also
         // pins that size is checked before opening.
         std::ofstream(o.file) << std::string(kFlowOutboxFileBytes + 1, 'k');
       }, "flow observability outbox exceeds hard size limit"},
  };
  for (const auto& row : rows) {
    Outbox o;
    row.damage(o);
    // The second attempt shows that a failed read neither removes nor replaces the damaged file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        (void)o.outbox.load();
        ADD_FAILURE() << row.name;
      } catch (const FlowOutboxUnreadable& e) {
        EXPECT_EQ(e.message(), row.message) << row.name;
      }
    }
    EXPECT_THROW(o.outbox.putPending(batch(kScopeA, 0)), FlowOutboxUnreadable) << row.name;
    // A readable tmp is planted because load() would adopt it once the main file is gone; reset
    // must remove it too for the outbox to come back empty.
    o.writeDocument({{"v", 1}}, o.side(".tmp"));
    o.outbox.reset();
    EXPECT_FALSE(fs::exists(o.file));
    EXPECT_FALSE(fs::exists(o.side(".tmp")));
    EXPECT_TRUE(o.outbox.load().nothingStored()) << row.name;
  }
}

}  // namespace
}  // namespace kq
