#pragma once
// The lane IP set service of the running session. Its operations (apply for a session, re-apply,
// release) touch one core rule set and one artefact, so they never overlap: each waits for every
// earlier one, whatever that one's outcome. The apply bodies join this class with the lane
// artefact work; what is here is the chain they all run on. UI thread only.
#include <functional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"

namespace kq {

class LaneIpSet {
 public:
  using Operation = std::function<QCoro::Task<void>()>;

  LaneIpSet() = default;
  // The process-wide service, created on first use.
  static LaneIpSet& instance();
  LaneIpSet(const LaneIpSet&) = delete;
  LaneIpSet& operator=(const LaneIpSet&) = delete;

  // Runs `operation` once every earlier operation has finished. The returned task completes with
  // it and never fails: an error is logged ("[LaneIpSet] task failed: <type>: <error>") and the
  // chain goes on with the next operation. The chain moves in the caller's turn, so operations run
  // in call order even when the returned tasks are awaited later or never.
  QCoro::Task<void> runExclusive(Operation operation);

 private:
  SerialQueue queue_;
};

}  // namespace kq
