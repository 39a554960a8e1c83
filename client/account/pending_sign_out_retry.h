#pragma once
// One more attempt to deliver a sign-out the panel has not confirmed: the journaled "auth.logout"
// goes out again under its own operation id, one attempt at a time however many callers ask. The
// answer is whether the store's pending-sign-out marker is gone afterwards. UI thread only.
#include <functional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/single_flight.h"

namespace kq {

class PendingSignOutRetry {
 public:
  struct Parts {
    std::function<QCoro::Task<void>()> send;  // the pending "auth.logout" once more
    std::function<bool()> pending;            // the store's marker
  };

  explicit PendingSignOutRetry(Parts parts) : parts_(std::move(parts)) {}

  // Joins the running attempt or starts one. A failed delivery is no error: the marker stays.
  QCoro::Task<bool> attempt();
  bool running() const { return flight_.running(); }

 private:
  Parts parts_;
  SingleFlightTask<void> flight_;
};

}  // namespace kq
