/*
 * Tests the journal from the caller's side: first the mapping of worker messages to results and
 * exceptions, then whole requests over a store in memory, and last the same requests over the
 * platform's file layer in a temporary folder. In both fixtures a handle and a selected-node file
 * share one journal and one ledger path, so each step reads back what earlier steps wrote.
 * Requests run on worker threads while the test thread waits, so whatever a worker records or
 * changes is guarded by a mutex or atomic. Errors are compared as Failure values.
 */
#include "client/system_route/egress/egress_journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/egress/testing/egress_samples.h"
#include "client/system_route/egress/testing/in_memory_private_files.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using P = TransactionalEgressHostPhase;
using test::sampleIntent;
using test::sampleSelected;

// What a call failed with, as the caller sees it.
struct Failure {
  // The defaults let a case table state only what matters: {"none"} leaves message and path empty
  // and the code unset.
  Failure(std::string kind, std::string message = {}, std::string path = {}, std::optional<int> code = {})
      : kind(std::move(kind)), message(std::move(message)), path(std::move(path)), code(code) {}
  std::string kind;  // "format", "state", "filesystem", "none", "unexpected"
  std::string message;
  std::string path;
  // Unset when the exception carried no OS error, which is not the same as code 0.
  std::optional<int> code;
  // Compares all four fields, so an expected failure written without a path also demands that the
  // real one has none.
  bool operator==(const Failure&) const = default;
};

// GoogleTest prints mismatches through this; -1 stands for an unset code.
std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << f.kind << ": " << f.message << " [" << f.path << "] " << f.code.value_or(-1);
}

// Waits for the task and drops its value, keeping only how it ended. An exception outside the
// three journal kinds becomes "unexpected" with its text, so it shows up in the comparison as an
// ordinary mismatch.
template <typename T>
Failure failureOf(QCoro::Task<T> task) {
  try {
    test::waitFor(std::move(task));
  } catch (const FormatException& e) {
    return {"format", e.message()};
  } catch (const StateError& e) {
    return {"state", e.message()};
  } catch (const FileSystemException& e) {
    return {"filesystem", e.message(), e.path(), e.osError() ? std::optional<int>(e.osError()->code) : std::nullopt};
  } catch (const std::exception& e) {
    return {"unexpected", e.what()};
  }
  return {"none"};
}

// The smallest well-formed message. Operations that need more fields, and the malformed requests,
// build their own map.
Json request(const char* operation, const std::string& path) { return Json{{"operation", operation}, {"path", path}}; }

// Feeds messages straight to interpretJournalReply, so no worker thread or dispatcher is involved.
TEST(JournalReplyTest, TheFirstMessageMapsToTheResultOrTheWorkersErrorKind) {
  struct Case {
    const char* what;
    Json message;
    Failure failure;  // kind "none": the result is returned
  };
  // An unknown error type falls back to a state error with its message kept, and a missing or null
  // message becomes "journal worker failed". An "ok" that is the text "true" rather than a boolean
  // makes the whole reply invalid, even with a result present.
  const Case cases[] = {
      {"exit notice", Json(), {"state", "journal worker exited before replying"}},
      {"error notice", Json::array({"boom", "stack"}), {"state", "journal worker terminated unexpectedly"}},
      {"success", Json{{"ok", true}, {"result", Json::array({1})}}, {"none"}},
      {"success without result", Json{{"ok", true}}, {"none"}},
      {"format", Json{{"ok", false}, {"type", "format"}, {"message", "bad"}}, {"format", "bad"}},
      {"state", Json{{"ok", false}, {"type", "state"}, {"message", "refused"}}, {"state", "refused"}},
      {"other", Json{{"ok", false}, {"type", "other"}, {"message", "odd"}}, {"state", "odd"}},
      {"unknown type", Json{{"ok", false}, {"type", "weird"}, {"message", "m"}}, {"state", "m"}},
      {"no message", Json{{"ok", false}, {"type", "format"}}, {"format", "journal worker failed"}},
      {"null message", Json{{"ok", false}, {"type", "state"}, {"message", nullptr}}, {"state", "journal worker failed"}},
      {"filesystem",
       Json{{"ok", false}, {"type", "filesystem"}, {"message", "lock failed"}, {"path", "/j/x.lock"},
            {"os_error", {{"code", 11}, {"message", "busy"}}}},
       {"filesystem", "lock failed", "/j/x.lock", 11}},
      {"filesystem without path", Json{{"ok", false}, {"type", "filesystem"}, {"message", "m"}, {"path", nullptr}},
       {"filesystem", "m", "", std::nullopt}},
      {"ok not a boolean", Json{{"ok", "true"}, {"result", nullptr}}, {"state", "invalid journal worker response"}},
      {"a text", Json("ok"), {"state", "invalid journal worker response"}},
  };
  for (const auto& c : cases) {
    // Stays "none" unless the call throws, which is what the success rows expect.
    Failure got{"none"};
    Json result;
    try {
      result = interpretJournalReply(c.message);
    } catch (const FormatException& e) {
      got = {"format", e.message()};
    } catch (const FileSystemException& e) {
      got = {"filesystem", e.message(), e.path(), e.osError() ? std::optional<int>(e.osError()->code) : std::nullopt};
    } catch (const StateError& e) {
      got = {"state", e.message()};
    }
    EXPECT_EQ(got, c.failure) << c.what;
    // The check also keeps value() away from the null, list and text messages, on which nlohmann
    // throws a type error. For the success reply without a result the default makes the expected
    // value null.
    if (c.failure.kind == "none") {
      EXPECT_EQ(result, c.message.value("result", Json())) << c.what;
    }
  }
}

// Whole requests over files kept in memory. The factory makes a file layer for each request's
// worker, while the shared store carries the files from one request to the next and lets a test
// inspect or plant them.
class EgressJournalTest : public ::testing::Test {
 protected:
  // Journal calls belong to the UI thread; the test thread takes that part and needs the
  // dispatcher in place before its first call.
  void SetUp() override { detail::ensureUiDispatcher(); }

  // Members are initialised from top to bottom, so the order counts: the journal needs the store,
  // and the handle and the selected-node file need both the ledger path and the journal.
  std::shared_ptr<test::InMemoryEgressFileStore> store = std::make_shared<test::InMemoryEgressFileStore>();
  std::shared_ptr<const EgressJournal> journal = std::make_shared<const EgressJournal>(test::inMemoryEgressFiles(store));
  const std::string ledger = "/journal/transactional-egress-intent-v1.json";
  TransactionalEgressJournalHandle handle{ledger, journal};
  SelectedNodeFile selected{ledger, journal};

  // Returns a copy made under the mutex, because the hook appends from worker threads.
  std::vector<std::string> lockedPaths() {
    std::lock_guard lock(mutex);
    return locks;
  }
  // The hook sees each step of the file layer by name; only "lock" steps are kept.
  void recordLocks() {
    store->setStepHook([this](std::string_view step, const std::string& path) {
      std::lock_guard lock(mutex);
      if (step == "lock") locks.push_back(path);
    });
  }

 private:
  std::mutex mutex;
  std::vector<std::string> locks;
};

// Covers the ways a worker can end without a proper reply. The caller still gets an error each
// time, since the thread's own notice arrives as the first message, and would otherwise wait
// without limit.
TEST_F(EgressJournalTest, AWorkerThatEndsSilentlyOrDiesGivesItsNotice) {
  EXPECT_EQ(failureOf(journal->call(Json{{"operation", "test_early_exit"}, {"path", ledger}})),
            (Failure{"state", "journal worker exited before replying"}));
  // The factory throws before any worker exists, so the error escapes to the thread's body. Its
  // text, "no file layer", goes into the notice but does not reach the caller.
  const auto dying = std::make_shared<const EgressJournal>(
      [](Clock&) -> std::unique_ptr<EgressPrivateFiles> { throw std::runtime_error("no file layer"); });
  EXPECT_EQ(failureOf(dying->call(request("read", ledger))), (Failure{"state", "journal worker terminated unexpectedly"}));

  // A request without a reply channel is dropped unanswered: the thread only reports its exit.
  auto channel = std::make_shared<JournalReplyChannel>();
  // Called directly on the test thread, so each run has finished when it returns and the channel
  // can be read without waiting.
  runEgressJournalWorkerThread(EgressJournalRequest{request("read", ledger), nullptr}, test::inMemoryEgressFiles(store),
                               Clock::system());
  runEgressJournalWorkerThread(EgressJournalRequest{request("read", ledger), channel}, test::inMemoryEgressFiles(store),
                               Clock::system());
  EXPECT_EQ(channel->first(), (Json{{"ok", true}, {"result", Json::array()}}));  // the reply, not the exit notice after it
}

// Follows one switch through its whole life: pending, armed with generation 41, committed,
// applied, removed. Each replace hands over the next phase of the stored intent, under the
// operation id that stays the same throughout.
TEST_F(EgressJournalTest, ASwitchRunsThroughEveryPhaseAndLeavesNoLedger) {
  auto intent = sampleIntent("switch-1");
  intent.dialAddress = "10.0.0.1";
  EXPECT_TRUE(test::waitFor(handle.read()).empty());
  test::waitFor(handle.writeNew(intent));
  EXPECT_EQ(store->get(ledger), encodeEgressLedger({intent}));  // the exact bytes on disk

  const auto armed = intent.armedWith(41);
  test::waitFor(handle.replace(armed, "switch-1"));
  test::waitFor(handle.replace(armed.committed(), "switch-1"));
  test::waitFor(handle.replace(armed.committed().applied(), "switch-1"));
  EXPECT_EQ(test::waitFor(handle.read()), std::vector<EgressIntent>{armed.committed().applied()});
  EXPECT_EQ(test::waitFor(handle.findIntent("switch-1")), armed.committed().applied());

  // The selected-node record is derived from the intent itself, and it lives in a file of its own,
  // so removing the intent below does not touch it.
  const auto record = DurableSelectedNode::fromIntent(armed.applied());
  test::waitFor(selected.write(record));
  EXPECT_EQ(store->get(selected.path()), encodeSelectedNode(record));
  EXPECT_EQ(test::waitFor(selected.read()), record);

  // A removal must hand over the entry exactly as it is now stored; the pending or armed version
  // would be refused as a different intent.
  test::waitFor(handle.remove(armed.committed().applied()));
  EXPECT_FALSE(store->get(ledger).has_value());  // the last removal clears the file
  EXPECT_TRUE(test::waitFor(handle.read()).empty());
  EXPECT_EQ(test::waitFor(handle.findIntent("switch-1")), std::nullopt);
  EXPECT_EQ(selected.path(), "/journal/transactional-egress-selected-node-v1.json");
}

// Checks happen in two stages. The presence and type of operation and path are checked before the
// lock; an unknown operation name or bad arguments are found only while the target is locked.
// Either way nothing is written.
TEST_F(EgressJournalTest, MalformedRequestsFailBeforeAnyFileIsLocked) {
  recordLocks();
  struct Case {
    const char* what;
    Json request;
    Failure failure;
    // Whether the request gets as far as taking the lock before it fails.
    bool locks;
  };
  const std::string path = ledger;
  // A path that is not text is a format error for a mutation but a state error with an
  // ArgumentError text for a read. The lock test refuses durations of 0 and 5001 ms alike.
  const Case cases[] = {
      {"unknown operation", request("compact", path), {"format", "unknown journal worker operation"}, true},
      {"no operation", Json{{"path", path}}, {"format", "invalid journal worker request"}, false},
      {"mutation path not text", Json{{"operation", "write_new"}, {"path", 7}}, {"format", "invalid journal worker request"}, false},
      {"clear without path", Json{{"operation", "clear"}}, {"format", "invalid journal worker request"}, false},
      {"read path not text", Json{{"operation", "read"}, {"path", 7}},
       {"state", "ArgumentError: journal read request path must be text"}, false},
      {"replace without expected id", Json{{"operation", "replace"}, {"path", path}, {"intent", sampleIntent().toJson()}},
       {"format", "invalid journal replace request"}, true},
      {"write without intent", request("write_new", path), {"format", "egress intent must be an object"}, true},
      {"selected write without record", request("selected_write", path), {"format", "selected-node record must be an object"}, true},
      {"hold for 0 ms", Json{{"operation", "test_hold_lock"}, {"path", path}, {"marker_path", "/m"}, {"duration_ms", 0}},
       {"format", "invalid journal lock test request"}, true},
      {"hold for 5001 ms", Json{{"operation", "test_hold_lock"}, {"path", path}, {"marker_path", "/m"}, {"duration_ms", 5001}},
       {"format", "invalid journal lock test request"}, true},
      {"hold without marker", Json{{"operation", "test_hold_lock"}, {"path", path}, {"duration_ms", 10}},
       {"format", "invalid journal lock test request"}, true},
  };
  for (const auto& c : cases) {
    // The list grows over the whole table, so each case is judged by whether it added to it, not
    // by whether it is empty.
    const auto before = lockedPaths().size();
    EXPECT_EQ(failureOf(journal->call(c.request)), c.failure) << c.what;
    EXPECT_EQ(lockedPaths().size() > before, c.locks) << c.what;
  }
  // Holds for the cases that took the lock as well: a refused request leaves no file behind.
  EXPECT_TRUE(store->paths().empty());
}

// Every refusal comes from the ledger's own rules, reaches the caller as a state error, and must
// leave the file unwritten.
TEST_F(EgressJournalTest, LedgerRulesReachTheCallerAndChangeNothing) {
  const auto first = sampleIntent("op-1");
  test::waitFor(handle.writeNew(first));
  const auto bytes = store->get(ledger);
  // Equal bytes alone would not reveal a rewrite with the same content; the install count does.
  const auto installs = store->installs();
  struct Case {
    const char* what;
    // A function rather than a ready task, because QCoro tasks start as soon as they are created:
    // stored tasks would all send their requests while the table is being built.
    std::function<QCoro::Task<void>()> call;
    std::string message;
  };
  // The ledger holds op-1 as pending. Replacing it with a committed intent skips the armed phase,
  // and removing it by its armed form names an entry that is not the stored one, so both are
  // refused.
  const Case cases[] = {
      {"armed as new", [&] { return handle.writeNew(sampleIntent("op-2", P::armed, 1)); },
       "new egress intent must start in pending phase"},
      {"duplicate", [&] { return handle.writeNew(first); }, "duplicate egress intent operation_id"},
      {"skip to committed", [&] { return handle.replace(first.armedWith(3).committed(), "op-1"); },
       "egress intent replacement identity mismatch"},
      {"remove another generation", [&] { return handle.remove(first.armedWith(3)); },
       "refusing to clear a different egress intent"},
      {"remove an unknown id", [&] { return handle.remove(sampleIntent("op-9")); }, "refusing to clear a different egress intent"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.call()), (Failure{"state", c.message})) << c.what;
  EXPECT_EQ(store->get(ledger), bytes);
  EXPECT_EQ(store->installs(), installs);

  // Restating the stored armed intent is allowed and leaves the bytes as they were.
  test::waitFor(handle.replace(first.armedWith(3), "op-1"));
  const auto armedBytes = store->get(ledger);
  test::waitFor(handle.replace(first.armedWith(3), "op-1"));
  EXPECT_EQ(store->get(ledger), armedBytes);

  // A full ledger refuses the 33rd switch.
  for (int i = 2; i <= 32; ++i) test::waitFor(handle.writeNew(sampleIntent("op-" + std::to_string(i))));
  // op-1 is already stored, and the loop adds op-2 to op-32, 31 more, which makes 32.
  EXPECT_EQ(failureOf(handle.writeNew(sampleIntent("op-33"))), (Failure{"state", "egress intent ledger is full"}));
  EXPECT_EQ(test::waitFor(handle.read()).size(), 32u);
}

// A change reads the current file before writing, so a file that cannot be read stops it with the
// reader's own message. A broken ledger is not replaced by a fresh one.
TEST_F(EgressJournalTest, UnreadableFilesBlockEveryChangeWithTheReadersText) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  Json thirtyThree = Json::array();
  // Built by hand, since writeNew refuses to go past 32 entries.
  for (int i = 0; i < 33; ++i) thirtyThree.push_back(sampleIntent("op-" + std::to_string(i)).toJson());
  const Case cases[] = {
      {"not an object", "[]", "egress intent ledger must be an object"},
      {"33 entries", Json{{"schema_version", 1}, {"entries", thirtyThree}}.dump(), "egress intent ledger is oversized"},
      {"empty file", "", "invalid transactional egress file size"},
      {"duplicate id",
       Json{{"schema_version", 1}, {"entries", {sampleIntent("op-1").toJson(), sampleIntent("op-1").toJson()}}}.dump(),
       "duplicate egress intent operation_id"},
  };
  for (const auto& c : cases) {
    // Plants the bytes directly in the store, past the journal and its rules.
    store->put(ledger, c.bytes);
    EXPECT_EQ(failureOf(handle.read()), (Failure{"format", c.message})) << c.what;
    EXPECT_EQ(failureOf(handle.writeNew(sampleIntent("op-new"))), (Failure{"format", c.message})) << c.what;
    EXPECT_EQ(failureOf(handle.findIntent("op-1")), (Failure{"format", c.message})) << c.what;
    // The refused write must leave even a broken file byte for byte as it was.
    EXPECT_EQ(store->get(ledger), c.bytes) << c.what;
  }
  store->put(selected.path(), "{\"schema_version\":1}");
  EXPECT_EQ(failureOf(selected.read()), (Failure{"format", "unsupported selected-node schema"}));
  // Removal reads the stored record before comparing it, so the schema error comes instead of
  // "changed before removal".
  EXPECT_EQ(failureOf(selected.remove(sampleSelected())), (Failure{"format", "unsupported selected-node schema"}));
}

// An exception thrown in the file layer travels to the caller as a JSON reply; kind, message, path
// and OS code must all survive the trip.
TEST_F(EgressJournalTest, FileLayerFailuresKeepTheirKindPathAndCode) {
  store->setStepHook([](std::string_view step, const std::string& path) {
    if (step == "install")
      throw FileSystemException("durable egress intent rename failed", path, OsError{28, "No space left on device"});
  });
  EXPECT_EQ(failureOf(handle.writeNew(sampleIntent())),
            (Failure{"filesystem", "durable egress intent rename failed", ledger, 28}));
  // With the hook still set, the install would throw again and the read-back check would not be
  // reached.
  store->setStepHook({});
  store->corruptNextInstall();
  EXPECT_EQ(failureOf(handle.writeNew(sampleIntent())), (Failure{"state", "egress intent installed-file mismatch"}));
  // The corruption affects one install only, so it is asked for again before the second write.
  store->corruptNextInstall();
  EXPECT_EQ(failureOf(selected.write(sampleSelected())), (Failure{"state", "selected-node installed-file mismatch"}));
}

TEST_F(EgressJournalTest, TheSelectedRecordIsRemovedOnlyWhileItIsTheExpectedOne) {
  EXPECT_EQ(test::waitFor(selected.read()), std::nullopt);
  // An absent record counts as a changed one, unlike "clear", which accepts a missing file.
  EXPECT_EQ(failureOf(selected.remove(sampleSelected())), (Failure{"state", "selected-node record changed before removal"}));
  test::waitFor(selected.write(sampleSelected('1')));
  test::waitFor(selected.write(sampleSelected('2')));  // every applied switch replaces it
  // The caller still believes in record '1', but '2' has replaced it; the refusal keeps a late
  // removal from deleting a newer selection.
  EXPECT_EQ(failureOf(selected.remove(sampleSelected('1'))), (Failure{"state", "selected-node record changed before removal"}));
  EXPECT_EQ(test::waitFor(selected.read()), sampleSelected('2'));
  test::waitFor(selected.remove(sampleSelected('2')));
  EXPECT_FALSE(store->get(selected.path()).has_value());
  // A record that fails its own rules is refused before anything is sent.
  auto bad = sampleSelected();
  bad.scopeId = "sha256:XYZ";
  EXPECT_EQ(failureOf(selected.write(bad)), (Failure{"format", "invalid selected-node scope_id"}));
}

// QCoro tasks start when created, so the order of the calls fixes the order in the queue, whatever
// order the results are awaited in below.
TEST_F(EgressJournalTest, QueuedChangesRunInCallOrderAcrossHandlesAndSurviveFailures) {
  // A second handle has its own state but the same path, so both feed the one process-wide queue
  // for that ledger.
  TransactionalEgressJournalHandle other{ledger, journal};
  const auto intent = sampleIntent("op-1");
  // Not awaited one by one: each depends on the one queued before it, from either handle, and
  // the failing one in the middle holds nobody up.
  auto write = handle.writeNew(intent);
  // This request breaks two rules, a used operation id and a phase other than pending; the phase
  // is what gets reported.
  auto failing = other.writeNew(sampleIntent("op-1", P::armed, 1));
  auto arm = other.replace(intent.armedWith(5), "op-1");
  auto commit = handle.replace(intent.armedWith(5).committed(), "op-1");
  auto apply = other.replace(intent.armedWith(5).applied(), "op-1");
  auto readOwn = handle.read();  // waits for this handle's own queued requests: up to the commit
  EXPECT_EQ(failureOf(std::move(failing)), (Failure{"state", "new egress intent must start in pending phase"}));
  const auto seen = test::waitFor(std::move(readOwn));
  ASSERT_EQ(seen.size(), 1u);
  // The read waits for the commit but is not itself queued, so the other handle's apply may or may
  // not have landed: committed and applied are both correct here.
  EXPECT_GE(seen[0].phase, P::committed);
  test::waitFor(std::move(write));
  test::waitFor(std::move(arm));
  test::waitFor(std::move(commit));
  test::waitFor(std::move(apply));
  EXPECT_EQ(test::waitFor(other.read()), std::vector<EgressIntent>{intent.armedWith(5).applied()});
  // Lets work still waiting in the event loop run before the queue is counted.
  test::drainEvents();
  EXPECT_EQ(egressLedgerQueueSize(), 0u);  // an entry lives only while requests are pending
}

// The entries are in different phases, so each removal has to hand over its entry as the ledger
// holds it; op-b would be refused in its pending form.
TEST_F(EgressJournalTest, RemovingAllIntentsEmptiesTheLedgerInOrder) {
  for (const auto& i : {sampleIntent("op-a"), sampleIntent("op-b"), sampleIntent("op-c")}) test::waitFor(handle.writeNew(i));
  test::waitFor(handle.replace(sampleIntent("op-b").armedWith(2), "op-b"));
  test::waitFor(handle.removeAllIntents());
  EXPECT_FALSE(store->get(ledger).has_value());
  test::waitFor(handle.removeAllIntents());  // nothing left: nothing to do
}

// "clear" goes straight to the journal, past the queue. It gives no account of whether a file was
// there: both calls return null.
TEST_F(EgressJournalTest, ClearRemovesTheTargetAndToleratesItsAbsence) {
  test::waitFor(handle.writeNew(sampleIntent()));
  EXPECT_EQ(test::waitFor(journal->call(request("clear", ledger))), Json());
  EXPECT_FALSE(store->get(ledger).has_value());
  EXPECT_EQ(test::waitFor(journal->call(request("clear", ledger))), Json());
}

// Two spellings that led to different keys would split one ledger over two queues and lose the
// ordering. Hence letter case, ".." parts and relative paths are all folded into one form.
TEST(EgressLedgerQueueKeyTest, OnePathOneKey) {
  EXPECT_EQ(egressLedgerQueueKey("/J/Ledger.json"), "/j/ledger.json");
  EXPECT_EQ(egressLedgerQueueKey("/j/x/../ledger.json"), egressLedgerQueueKey("/j/ledger.json"));
  EXPECT_EQ(egressLedgerQueueKey("rel/ledger.json"), toLowerAscii((fs::current_path() / "rel/ledger.json").string()));
  EXPECT_EQ(egressLedgerPath("/data"), fs::path("/data/dravi-rt/transactional-egress/transactional-egress-intent-v1.json"));
}

// ---- over the platform's file layer, in a temporary folder ----

// Sleeps return at once, each recorded; `onSleep` acts on the n-th (1-based), on the sleeping worker.
class RecordingClock : public test::FakeClock {
 public:
  // The position is taken under the mutex, but the callback runs after it is released, so a
  // callback may call sleeps() without deadlocking on this non-recursive mutex.
  void sleepFor(std::chrono::milliseconds delay) override {
    std::size_t n;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(delay);
      n = sleeps_.size();
    }
    if (onSleep) onSleep(n, delay);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Read by the worker without the mutex, so set it only while no request is running.
  std::function<void(std::size_t, std::chrono::milliseconds)> onSleep;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// lstat reports on a symbolic link itself rather than its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty text.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the exclusive lock on a file from the test thread, as another holder would.
class HeldLock {
 public:
  // There is no O_CREAT, so the lock file must exist already; the tests read the ledger once first
  // to create it. An flock lock belongs to the open file description, so this separate open keeps
  // out a worker even within the same process.
  explicit HeldLock(const fs::path& lockFile) : fd_(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << lockFile;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  // Closing the only descriptor gives up the lock. The exchange lets exactly one caller close it,
  // so an early release from a worker's sleep and the later one from the destructor do not close
  // it twice.
  void release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

// Tests by taking the lock without waiting; closing the descriptor gives it back at once. A lock
// file that cannot be opened counts as not free.
bool lockIsFree(const fs::path& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The same handle and selected-node file as above, but with an empty factory, which selects the
// platform's file layer, and a clock that makes lock waits instant and countable.
class EgressJournalOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ensureUiDispatcher(); }

  test::TempDir temp;
  // The journal keeps a pointer to this clock, so the clock is declared first and outlives it.
  RecordingClock clock;
  std::shared_ptr<const EgressJournal> journal = std::make_shared<const EgressJournal>(EgressPrivateFilesFactory{}, clock);
  const fs::path dir = egressJournalDir(temp.path() / "app-support");
  const std::string ledger = egressLedgerPath(temp.path() / "app-support").string();
  TransactionalEgressJournalHandle handle{ledger, journal};
  SelectedNodeFile selected{ledger, journal};
};

TEST_F(EgressJournalOnDiskTest, FilesArePrivateExactAndLeaveNoSiblings) {
  // A first read creates the private folder chain and the lock file, and finds no intents.
  EXPECT_TRUE(test::waitFor(handle.read()).empty());
  EXPECT_EQ(modeOf(dir), 0700u);
  // Reading an absent ledger does not create it; only the lock file appears.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"transactional-egress-intent-v1.json.lock"});

  const auto intent = sampleIntent("switch-1");
  test::waitFor(handle.writeNew(intent));
  test::waitFor(handle.replace(intent.armedWith(12), "switch-1"));
  EXPECT_EQ(readText(ledger), encodeEgressLedger({intent.armedWith(12)}));
  EXPECT_EQ(modeOf(ledger), 0600u);
  test::waitFor(selected.write(DurableSelectedNode::fromIntent(intent)));
  EXPECT_EQ(readText(selected.path()), encodeSelectedNode(DurableSelectedNode::fromIntent(intent)));
  EXPECT_EQ(modeOf(selected.path()), 0600u);

  test::waitFor(handle.remove(intent.armedWith(12)));
  test::waitFor(selected.remove(DurableSelectedNode::fromIntent(intent)));
  // Neither file nor any temporary or cleared sibling is left, only the lock files.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"transactional-egress-intent-v1.json.lock",
                                                    "transactional-egress-selected-node-v1.json.lock"}));
  EXPECT_TRUE(clock.sleeps().empty());  // nobody waited for a lock
}

// The link leads to a perfectly valid ledger, so a refusal can only come from its being a link.
TEST_F(EgressJournalOnDiskTest, ALinkedLedgerIsRefusedAndKeptAsItIs) {
  // Creates the journal folder, in which the link is then placed.
  test::waitFor(handle.read());
  const auto elsewhere = temp.file("elsewhere.json");
  { std::ofstream(elsewhere) << encodeEgressLedger({sampleIntent("op-1")}); }
  fs::create_symlink(elsewhere, ledger);
  // Only the kind is compared, as message and code are left to the platform's layer.
  EXPECT_EQ(failureOf(handle.read()).kind, "filesystem");
  EXPECT_EQ(failureOf(handle.writeNew(sampleIntent("op-2"))).kind, "filesystem");
  EXPECT_EQ(readText(elsewhere), encodeEgressLedger({sampleIntent("op-1")}));
  // Had the write installed a new file by renaming it over this path, the link would be gone.
  EXPECT_TRUE(fs::is_symlink(ledger));
}

TEST_F(EgressJournalOnDiskTest, BadFilesOnDiskAreRefusedAndLeftUntouched) {
  test::waitFor(handle.read());
  Json thirtyThree = Json::array();
  for (int i = 0; i < 33; ++i) thirtyThree.push_back(sampleIntent("op-" + std::to_string(i)).toJson());
  struct Case {
    const char* what;
    std::string bytes;
    // Empty where the text comes from the JSON parser; then only the kind is checked.
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "invalid transactional egress file size"},
      {"above 65536 bytes", std::string(65537, ' '), "invalid transactional egress file size"},
      {"33 entries", Json{{"schema_version", 1}, {"entries", thirtyThree}}.dump(), "egress intent ledger is oversized"},
      {"not JSON", "{\"schema_version\":", ""},
  };
  for (const auto& c : cases) {
    { std::ofstream(ledger, std::ios::binary | std::ios::trunc) << c.bytes; }
    // The write must fail like the read, since it has to read the old ledger before adding to it.
    for (const auto& failure : {failureOf(handle.read()), failureOf(handle.writeNew(sampleIntent("op-new")))}) {
      EXPECT_EQ(failure.kind, "format") << c.what;
      if (!c.message.empty()) {
        EXPECT_EQ(failure.message, c.message) << c.what;
      }
    }
    EXPECT_EQ(readText(ledger), c.bytes) << c.what;
  }
  { std::ofstream(selected.path(), std::ios::binary | std::ios::trunc) << std::string(4097, ' '); }
  // The selected-node file has a much lower size limit than the ledger: 4097 bytes are already too
  // many. A write does not overwrite the oversized file either.
  EXPECT_EQ(failureOf(selected.read()), (Failure{"format", "invalid transactional egress file size"}));
  EXPECT_EQ(failureOf(selected.write(sampleSelected())), (Failure{"format", "invalid transactional egress file size"}));
}

TEST_F(EgressJournalOnDiskTest, HoldingTheLockKeepsOthersOutForItsDuration) {
  test::waitFor(handle.read());
  const auto lockFile = fs::path(ledger + ".lock");
  const auto marker = temp.file("held");
  // Set on the worker's thread and read on the test thread.
  std::atomic<bool> heldDuringWait = false;
  clock.onSleep = [&](std::size_t, std::chrono::milliseconds delay) {
    // Picks out the hold itself by its length, as waits between lock attempts are 25 ms. The probe
    // runs while the worker is inside its sleep, when the lock must be taken and the marker
    // already written.
    if (delay == std::chrono::milliseconds(1500)) heldDuringWait = !lockIsFree(lockFile) && readText(marker) == "locked";
  };
  test::waitFor(journal->call(Json{{"operation", "test_hold_lock"}, {"path", ledger}, {"marker_path", marker.string()},
                             {"duration_ms", 1500}}));
  EXPECT_TRUE(heldDuringWait);
  EXPECT_TRUE(lockIsFree(lockFile));
  // One sleep and no more: the lock was obtained at the first attempt and held for the requested
  // time.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
}

TEST_F(EgressJournalOnDiskTest, AShortHoldIsWaitedForAndALongOneFailsTheRequest) {
  test::waitFor(handle.read());
  const auto lockFile = fs::path(ledger + ".lock");
  {
    HeldLock other(lockFile);
    clock.onSleep = [&](std::size_t n, std::chrono::milliseconds) {
      // Runs on the waiting worker. Four attempts have failed by now, each followed by a sleep,
      // and the fifth gets the lock, hence four sleeps.
      if (n == 4) other.release();
    };
    test::waitFor(handle.writeNew(sampleIntent("op-1")));
    EXPECT_EQ(clock.sleeps().size(), 4u);
  }
  EXPECT_EQ(test::waitFor(handle.read()).size(), 1u);

  // The old callback refers to the holder in the block above, which no longer exists, and the next
  // request does sleep.
  clock.onSleep = {};
  HeldLock other(lockFile);
  const auto before = clock.sleeps().size();
  // The error names the lock file, not the ledger, and carries the code of the last refused
  // attempt.
  EXPECT_EQ(failureOf(handle.writeNew(sampleIntent("op-2"))),
            (Failure{"filesystem", "transactional egress lock acquisition failed", lockFile.string(), EWOULDBLOCK}));
  const auto sleeps = clock.sleeps();
  // No sleep follows the last attempt, so 120 attempts leave 119 gaps: 119 × 25 ms = 2975 ms.
  EXPECT_EQ(sleeps.size() - before, 119u);  // 120 attempts, 25 ms apart: about 3 s
  EXPECT_TRUE(std::all_of(sleeps.begin() + static_cast<long>(before), sleeps.end(),
                          [](auto d) { return d == std::chrono::milliseconds(25); }));
  other.release();
  // The request that timed out left no trace: op-2 is absent and op-1 unchanged.
  EXPECT_EQ(test::waitFor(handle.read()), std::vector<EgressIntent>{sampleIntent("op-1")});
}

}  // namespace
}  // namespace kq
