/*
 * Tests the notifier in two settings. NotifierTest replaces the spawn with a stub that keeps the
 * senders, so a test plays the worker and decides what arrives and when; NotifierOverWorkerTest
 * runs the real worker against test cores. Sent messages are delivered through the event loop, so
 * a test has to wait or drain before it checks the counters, whereas direct calls of handleMessage
 * take effect at once.
 */
#include "client/connection/tun_event_notifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "client/core/testing/core_variant.h"
#include "client/core/testing/fake_health_hooks.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Strings = std::vector<std::string>;

// A notifier whose callbacks are counted; `spawn` defaults to one that keeps the two senders, so a
// test speaks for the worker.
class NotifierTest : public ::testing::Test {
 protected:
  // An empty spawn selects the stub, which starts no thread. The callbacks capture the fixture, so
  // a notifier must not outlive it.
  std::unique_ptr<TunEventNotifier> make(TunEventNotifier::Spawn spawn = {}) {
    if (!spawn) {
      spawn = [this](const std::filesystem::path& path, TunHealthMessageSender messages, TunHealthExitSender exit) {
        ++spawns_;
        spawnedPath_ = path;
        messages_ = std::move(messages);
        exit_ = std::move(exit);
      };
    }
    return std::make_unique<TunEventNotifier>(
        "/opt/core/libzuvavoroz.so", [this] { ++events_; },
        [this](const std::string& error) { errors_.push_back(error); }, std::move(spawn));
  }
  // Sends from a thread of its own, as the worker does.
  void sendFromWorker(std::vector<TunHealthMessage> messages) {
    // The join means that everything has been sent on return, not that it has been delivered; the
    // caller still has to run the event loop.
    std::thread([sender = messages_, messages = std::move(messages)] {
      for (const TunHealthMessage& m : messages) sender.send(m);
    }).join();
  }

  // The counters belong to the fixture and add up over all notifiers of a test, so loops reset
  // those they check.
  int spawns_ = 0;
  std::filesystem::path spawnedPath_;
  // Both senders are filled in when start runs the stub, so they are of use only after that.
  TunHealthMessageSender messages_;
  TunHealthExitSender exit_;
  int events_ = 0;
  Strings errors_;
};

TEST_F(NotifierTest, CallsBackForEveryMessageOfTheWorkerAndStopsItAtClose) {
  auto notifier = make();
  notifier->start();
  EXPECT_TRUE(notifier->started());
  EXPECT_EQ(spawns_, 1);
  EXPECT_EQ(spawnedPath_, "/opt/core/libzuvavoroz.so");

  const auto control = std::make_shared<TunHealthControl>();
  // Two faults in a row each reach onEvent: coalescing them is the caller's.
  sendFromWorker({control, std::string("fault"), std::string("fault"), std::string("noise"),
                  Strings{"error", "wait failed"}, Strings{"Bad state", "#0 stack"}, Strings{}});
  // The two error lists are sent after the faults, so once both have arrived the faults have too.
  // The drain then lets the trailing empty list through, which must add nothing.
  ASSERT_TRUE(test::waitUntil([&] { return errors_.size() == 2; }));
  test::drainEvents();
  EXPECT_EQ(events_, 3);  // the control port, then the two faults
  EXPECT_EQ(errors_, (Strings{"wait failed", "Bad state"}));
  // Reporting in must not stop the worker by itself; only the close below does.
  EXPECT_FALSE(control->stopRequested());

  notifier->close();
  EXPECT_TRUE(notifier->closed());
  EXPECT_TRUE(control->stopRequested());
  // close destroyed the receivers, so sends through senders the worker still holds return false.
  EXPECT_FALSE(messages_.send(std::string("fault")));
  EXPECT_FALSE(exit_.send(TunHealthExit{}));
  test::waitFor(notifier->done().get());
  EXPECT_EQ(events_, 3);
}

TEST_F(NotifierTest, ReadsTheErrorOfAListAsTheWorkerSendsIt) {
  const struct {
    Strings list;
    std::optional<std::string> error;
  } cases[] = {
      {{"error", "open failed"}, "open failed"},
      {{"error", "first", "last"}, "last"},
      {{"error"}, "error"},
      {{"uncaught", "stack"}, "uncaught"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    errors_.clear();
    auto notifier = make();
    // Called without start: handleMessage needs no open port, only a notifier that is not closed.
    notifier->handleMessage(c.list);
    EXPECT_EQ(errors_.empty() ? std::nullopt : std::optional(errors_.front()), c.error);
    EXPECT_LE(errors_.size(), 1u);
  }
}

TEST_F(NotifierTest, IgnoresEverythingOnceClosedButTellsALateWorkerToStop) {
  auto notifier = make();
  notifier->start();
  notifier->close();
  const auto control = std::make_shared<TunHealthControl>();
  // This is a worker that reports in after the close: it gets its stop at once, and onEvent is not
  // called.
  notifier->handleMessage(control);
  notifier->handleMessage(std::string("fault"));
  notifier->handleMessage(Strings{"error", "late"});
  EXPECT_TRUE(control->stopRequested());
  EXPECT_EQ(events_, 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(NotifierTest, TheWorkersExitClosesIt) {
  auto notifier = make();
  notifier->start();
  bool done = false;
  // The task is copied into the coroutine's frame, but the flag is a reference, so it must live
  // until the coroutine has finished.
  auto watch = [](SharedTask<void> task, bool& flag) -> QCoro::Task<void> {
    co_await task;
    flag = true;
  };
  (void)watch(notifier->done(), done);
  std::thread([exit = exit_] { exit.send(TunHealthExit{}); }).join();
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_TRUE(notifier->closed());
  // The exit arrived on the other port, yet the message port must be closed as well.
  EXPECT_FALSE(messages_.isOpen());
  EXPECT_EQ(events_, 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(NotifierTest, AFailedSpawnReportsUnlessClosedAndCloses) {
  for (const bool closesFirst : {false, true}) {
    errors_.clear();
    // Declared before the assignment because the spawn function refers to it; it is set by the
    // time start calls that function.
    std::unique_ptr<TunEventNotifier> notifier;
    notifier = make([&](const std::filesystem::path&, TunHealthMessageSender, TunHealthExitSender) {
      if (closesFirst) notifier->close();
      throw StateError("no thread");
    });
    notifier->start();
    EXPECT_TRUE(notifier->closed()) << closesFirst;
    // Both rounds throw, but the error is reported only in the round where the notifier was still
    // open.
    EXPECT_EQ(errors_, closesFirst ? Strings{} : Strings{"StateError: no thread"});
    test::waitFor(notifier->done().get());
  }
}

TEST_F(NotifierTest, StartsOnlyOnceAndNeverAfterClose) {
  auto notifier = make();
  notifier->start();
  notifier->start();
  EXPECT_EQ(spawns_, 1);
  notifier->close();
  notifier->start();
  EXPECT_EQ(spawns_, 1);

  // A close before the first start must also block it: started stays false and the spawn count
  // stays at 1.
  auto closedFirst = make();
  closedFirst->close();
  closedFirst->start();
  EXPECT_FALSE(closedFirst->started());
  EXPECT_EQ(spawns_, 1);
}

// The real worker over the scripted core, which the binding loaded: the notifier gets the binding's
// library path, as the connection manager passes it.
class NotifierOverWorkerTest : public NotifierTest {
 protected:
  // The real worker; its exit is seen here too, as well as by the notifier.
  TunEventNotifier::Spawn realWorker() {
    // The worker gets the fixture's exit sender instead of the notifier's, and workerExit_ passes
    // the exit on. The notifier's sender is stored before the spawn so that it is there to forward
    // to.
    return [this](const std::filesystem::path& path, TunHealthMessageSender messages, TunHealthExitSender exit) {
      notifierExit_ = std::move(exit);
      spawnTunHealthWorker(path, std::move(messages), workerExit_.sender());
    };
  }
  std::filesystem::path loadedScriptedCore() {
    variants_.push_back(std::make_unique<test::CoreVariant>("scripted"));
    test::CoreVariant& variant = *variants_.back();
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(test::waitFor(variant.core().initialize()));
    EXPECT_TRUE(variant.core().tunHealthWaitExported());
    return variant.core().libraryPath().value_or("");
  }

  // Holds the loaded cores for the whole test, since the caller receives only a path.
  std::vector<std::unique_ptr<test::CoreVariant>> variants_;
  bool workerExited_ = false;
  TunHealthExitSender notifierExit_;
  // Declared after the flag and the sender its callback uses, so it is destroyed before them.
  TunHealthReceiver<TunHealthExit> workerExit_{[this](TunHealthExit e) {
    workerExited_ = true;
    notifierExit_.send(e);
  }};
};

TEST_F(NotifierOverWorkerTest, ARaisedSequenceReachesOnEventAndCloseStopsTheWorker) {
  const std::filesystem::path path = loadedScriptedCore();
  test::FakeHealthHooks hooks(path);
  TunEventNotifier notifier(path, [this] { ++events_; }, [this](const std::string& e) { errors_.push_back(e); },
                            realWorker());
  notifier.start();
  ASSERT_TRUE(test::waitUntil([&] { return events_ == 1; }));  // the worker reported in

  hooks.raise();
  // Well inside one wait's time-out: the fault comes from the sequence, not from a poll.
  ASSERT_TRUE(test::waitUntil([&] { return events_ == 2; }, std::chrono::milliseconds(3000)));

  notifier.close();
  hooks.release();
  // The notifier's own exit port is gone after close, but the fixture's receiver still sees the
  // worker end.
  ASSERT_TRUE(test::waitUntil([&] { return workerExited_; }));
  EXPECT_EQ(events_, 2);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(NotifierOverWorkerTest, ALibraryWithoutTheWaitReportsAndTheNotifierCloses) {
  test::CoreVariant all("all");
  ASSERT_TRUE(test::waitFor(all.core().initialize()));
  // Confirms that this core lacks the wait, without which the first case would prove nothing.
  EXPECT_FALSE(all.core().tunHealthWaitExported());
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* inError;
  } cases[] = {
      {"without the wait", all.core().libraryPath().value_or(""), "Failed to lookup symbol 'dravi_tun_health_wait'"},
      {"missing", test::fakeCorePath("missing"), "refusing to open"},
  };
  // Each case has its own notifier but shares the fixture's counters, hence the resets.
  for (const auto& c : cases) {
    errors_.clear();
    events_ = 0;
    workerExited_ = false;
    TunEventNotifier notifier(c.path, [this] { ++events_; },
                              [this](const std::string& e) { errors_.push_back(e); }, realWorker());
    notifier.start();
    // workerExited_ is set before the exit is forwarded, so a notifier closed by that exit implies
    // the flag checked below.
    ASSERT_TRUE(test::waitUntil([&] { return notifier.closed(); })) << c.name;
    // ASSERT stops here on a wrong count, because front on an empty vector is undefined.
    ASSERT_EQ(errors_.size(), 1u) << c.name;
    EXPECT_NE(errors_.front().find(c.inError), std::string::npos) << c.name << ": " << errors_.front();
    EXPECT_EQ(events_, 0) << c.name;
    EXPECT_TRUE(workerExited_) << c.name;
  }
}

}  // namespace
}  // namespace kq
