#pragma once
// The async toolkit in one include. Work is QCoro::Task<T> on the UI thread's event loop:
// SharedTask/Completer for several awaiters, withTimeout, whenAll, generation fences, the two
// single flights, InitGuard, SerialQueue, AsyncLock, runOnWorker for blocking work, spawnDetached
// for work nobody awaits, and Clock for every wait and timer.
//
// g++ 12 caveat: a capturing lambda or braced aggregate created inside a co_await expression is
// destroyed twice. Name it first, then pass it: `auto fn = [x] {...}; co_await runOnWorker(fn);`.
#include "client/foundation/async/async_lock.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/generation.h"
#include "client/foundation/async/init_guard.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/async/worker.h"
