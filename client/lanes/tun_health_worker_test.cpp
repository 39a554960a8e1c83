/*
 * Tests the health worker on its real thread against a fake core, and the ports on their own. The
 * worker's messages land in a WorkerRun through its two receivers while the test waits, and the
 * fixture's hooks move the sequence or let the blocked wait return. A test first waits for the
 * control port, then raises, stops or closes, and then waits for the exit message before it checks
 * the final counts. The port tests start no worker.
 */
#include "client/lanes/tun_health_worker.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/core/testing/fake_health_hooks.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// One worker with both ports, collecting what reaches the UI thread.
class WorkerRun {
 public:
  // Both handlers capture this, so a run has to stay at one address; the receivers cannot be
  // copied, which keeps the whole run from being copied.
  WorkerRun()
      : messages_([this](TunHealthMessage m) { received_.push_back(std::move(m)); }),
        exit_([this](TunHealthExit) { exited_ = true; }) {}

  void spawn(const std::filesystem::path& path) { spawnTunHealthWorker(path, messages_.sender(), exit_.sender()); }
  const std::vector<TunHealthMessage>& received() const { return received_; }
  bool exited() const { return exited_; }
  void closeMessages() { messages_.close(); }

  // The control port must be the first message, so nothing later is searched. Null means nothing
  // has arrived yet or the run began with something else, such as an error list.
  TunHealthControlPort control() const {
    if (received_.empty()) return nullptr;
    const auto* port = std::get_if<TunHealthControlPort>(&received_.front());
    return port ? *port : nullptr;
  }
  int faults() const {
    int n = 0;
    for (const auto& m : received_) {
      if (const auto* text = std::get_if<std::string>(&m); text && *text == "fault") ++n;
    }
    return n;
  }
  // At least n, so an extra message does not fail the wait; tests that need an exact number check
  // the size afterwards.
  bool waitForMessages(size_t n) {
    return test::waitUntil([&] { return received_.size() >= n; });
  }
  bool waitForExit() {
    return test::waitUntil([&] { return exited_; });
  }

 private:
  // Declared before the receivers because members are destroyed in reverse order: both ports close
  // before the vector and the flag their handlers write to are gone.
  std::vector<TunHealthMessage> received_;
  bool exited_ = false;
  TunHealthReceiver<TunHealthMessage> messages_;
  TunHealthReceiver<TunHealthExit> exit_;
};

class TunHealthWorkerTest : public ::testing::Test {
 protected:
  test::FakeHealthHooks hooks_;
};

TEST_F(TunHealthWorkerTest, SendsItsControlPortThenAFaultForEverySequenceChangeUntilStopped) {
  WorkerRun run;
  run.spawn(test::FakeHealthHooks::path());
  ASSERT_TRUE(run.waitForMessages(1));
  const TunHealthControlPort control = run.control();
  ASSERT_NE(control, nullptr);

  for (int n = 1; n <= 2; ++n) {
    hooks_.raise();
    // The control port is message 1, so fault n is message 1 + n: two messages after the first
    // raise, three after the second. Waiting here ties each fault to its own raise.
    ASSERT_TRUE(run.waitForMessages(1 + n)) << n;
    EXPECT_EQ(run.faults(), n);
  }
  // Between faults it waits with the agreed time-out, not a shorter poll.
  ASSERT_TRUE(test::waitUntil([&] { return hooks_.waiting() == 1; }));
  EXPECT_EQ(hooks_.lastTimeoutMs(), kTunHealthWaitTimeoutMs);
  EXPECT_FALSE(run.exited());

  // Sending stop just sets a flag and does not wake a blocked wait. Without the release below, the
  // worker could take the full 5000 ms time-out to see it.
  control->send("stop");
  hooks_.release();  // the wait returns unchanged, as at its time-out
  ASSERT_TRUE(run.waitForExit());
  EXPECT_TRUE(control->isClosed());
  EXPECT_EQ(run.received().size(), 3u);  // the control port and two faults, no error
}

TEST_F(TunHealthWorkerTest, ASequenceThatMovedBeforeTheWorkerStartedIsNotAFault) {
  // Raised before the spawn, so the worker's first reading already includes this change and there
  // is nothing newer to report.
  hooks_.raise();
  WorkerRun run;
  run.spawn(test::FakeHealthHooks::path());
  ASSERT_TRUE(run.waitForMessages(1));
  ASSERT_TRUE(test::waitUntil([&] { return hooks_.waiting() == 1; }));
  run.control()->send("stop");
  hooks_.release();
  ASSERT_TRUE(run.waitForExit());
  EXPECT_EQ(run.faults(), 0);
}

TEST_F(TunHealthWorkerTest, EndsWhenTheMainSideClosedItsMessagePort) {
  WorkerRun run;
  run.spawn(test::FakeHealthHooks::path());
  ASSERT_TRUE(run.waitForMessages(1));
  const TunHealthControlPort control = run.control();
  // The exit port stays open, so the end of the worker can still be observed.
  run.closeMessages();
  hooks_.raise();  // the fault it sends goes nowhere, and it sees the port closed
  ASSERT_TRUE(run.waitForExit());
  EXPECT_TRUE(control->isClosed());
  EXPECT_EQ(run.received().size(), 1u);
}

TEST_F(TunHealthWorkerTest, ReportsALibraryItCannotUseAndEnds) {
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* inError;
  } cases[] = {
      {"missing file", test::fakeCorePath("no-such-variant"), "cannot resolve"},
      {"bare name", kCoreLibraryFileName, "not an absolute path"},
      {"without the wait", test::fakeCorePath("required"), "dravi_tun_health_wait"},
  };
  for (const auto& c : cases) {
    WorkerRun run;
    run.spawn(c.path);
    ASSERT_TRUE(run.waitForExit()) << c.name;
    // Runs whatever is still queued, so that a second message would be counted by the size check
    // below.
    test::drainEvents();
    ASSERT_EQ(run.received().size(), 1u) << c.name;
    const auto* list = std::get_if<std::vector<std::string>>(&run.received().front());
    ASSERT_NE(list, nullptr) << c.name;
    ASSERT_EQ(list->size(), 2u) << c.name;
    EXPECT_EQ(list->front(), "error") << c.name;
    // The text must name the cause, so one failure cannot pass for another; the actual text is
    // printed on a mismatch.
    EXPECT_NE(list->back().find(c.inError), std::string::npos) << c.name << ": " << list->back();
  }
}

TEST(TunHealthPortTest, DropsWhatIsSentOnceTheReceiverClosed) {
  std::vector<std::string> got;
  auto receiver = std::make_unique<TunHealthReceiver<TunHealthMessage>>([&](TunHealthMessage m) {
    got.push_back(std::get<std::string>(m));
  });
  const TunHealthMessageSender sender = receiver->sender();
  EXPECT_TRUE(sender.send(std::string("queued")));
  // The first send returned true because the port was open at that moment. Delivery checks the
  // closed flag again, so an accepted message can still be dropped.
  receiver->close();  // before the queued message was delivered
  EXPECT_FALSE(sender.send(std::string("late")));
  EXPECT_FALSE(sender.isOpen());
  // The queued delivery shares ownership of the port state, so it can run after the receiver is
  // destroyed; it finds the port closed and returns.
  receiver.reset();
  test::drainEvents();
  EXPECT_TRUE(got.empty());
  // A default-constructed sender has no port state and reports false.
  EXPECT_FALSE(TunHealthMessageSender().send(std::string("nowhere")));
}

TEST(TunHealthPortTest, TakesOnlyStopAndNothingOnceClosed) {
  TunHealthControl control;
  control.send("fault");
  EXPECT_FALSE(control.stopRequested());
  control.close();
  control.send("stop");
  EXPECT_FALSE(control.stopRequested());
}

}  // namespace
}  // namespace kq
