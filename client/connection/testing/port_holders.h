#pragma once
// Real holders of local ports for the port pre-check's tests: a python3 listener (a foreign
// program), a second copy of this test program and the engine program (stale copies of ourselves),
// plus a driver that runs a task on a FakeClock while real child processes do their work.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtCore/QProcess>
#include <qcoro/qcorotask.h>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::test {

// The environment variable that turns the test PortHolderChild.HoldsAPortUntilEnded into a holder.
inline constexpr const char* kHoldPortVariable = "KQ_TEST_HOLD_PORT";

// A started process that holds a port on 127.0.0.1 until it is ended (or dropped).
class PortHoldingProcess {
 public:
  // A python3 listener on the TCP port (and a UDP socket on it too with `udp`).
  static std::unique_ptr<PortHoldingProcess> python(int port, bool udp = false);
  // This test program again, holding a TCP listener through the test named above.
  static std::unique_ptr<PortHoldingProcess> selfCopy(int port);
  // The engine program at `program` with a SOCKS listener on each port; as the user "nobody"
  // (through setpriv, which runs the engine in its own process) with `asNobody`, which needs root.
  static std::unique_ptr<PortHoldingProcess> engine(const std::string& program, std::vector<int> ports,
                                                    bool asNobody = false);

  ~PortHoldingProcess();
  int pid() const;
  // Blocks until the process has ended (its sockets are closed by then); false after 10 s.
  bool waitForExit();

 private:
  PortHoldingProcess() = default;
  bool start(const QString& program, const QStringList& arguments, const char* readyWord, int port,
             const QByteArray& input = {});
  QProcess process_;
};

// A base port b such that b .. b+count-1 are free on the loopback for TCP and UDP: `preferred`
// when it is, else one near a port the system picks. Prefer a run below the system's ephemeral
// range (32768 on): a port there can be taken by any other test's outgoing or listening socket.
int freePortRun(int count, int preferred);

// Runs the task to its end: fake time moves a second at a time whenever something waits on the
// fake clock; otherwise real events (child processes) are processed until it does.
template <typename T>
T driveWithFakeClock(FakeClock& clock, QCoro::Task<T> task) {
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  auto fill = [](std::shared_ptr<Slot> s, QCoro::Task<T> t) -> QCoro::Task<void> {
    try {
      s->value.emplace(co_await t);
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
  };
  (void)fill(slot, std::move(task));
  while (!slot->done) {
    if (clock.pendingTimers() > 0) {
      clock.advance(std::chrono::seconds(1));
    } else if (!waitUntil([&] { return slot->done || clock.pendingTimers() > 0; }, std::chrono::seconds(20))) {
      throw std::runtime_error("driveWithFakeClock: the task neither ends nor waits on the clock");
    }
  }
  if (slot->error) std::rethrow_exception(slot->error);
  return std::move(*slot->value);
}

}  // namespace kq::test
