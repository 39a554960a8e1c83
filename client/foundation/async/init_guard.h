#pragma once
// A single-flight initialiser over one in-flight future. get() returns the kept result at once,
// joins a running init, or starts one. A result is kept only when the keep test accepts it (no
// test: every value is kept); a failure or a rejected result clears the slot, so the next get()
// runs init again. Clearing only touches the run that set it, so a reset() during a run is not
// undone when the run ends. UI thread only.
#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/in_flight_future.h"

namespace kq {

template <typename T>
class InitGuard {
 public:
  InitGuard(std::function<QCoro::Task<T>()> init, std::function<bool(const T&)> keep = {})
      : init_(std::move(init)), keep_(keep ? std::move(keep) : [](const T&) { return true; }) {}

  QCoro::Task<T> get() { return InFlightFuture<T>::run(flight_, init_, keep_).get(); }
  void reset() { flight_.clear(); }

 private:
  std::function<QCoro::Task<T>()> init_;
  std::function<bool(const T&)> keep_;
  InFlightFuture<T> flight_;
};

}  // namespace kq
