#pragma once
// Whether a request document is large enough that copying, printing, sealing or freeing it belongs
// on a worker: a thread hop costs about as much as handling a few hundred values inline.
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/worker.h"

namespace kq {

// True for a document of at least 2,000 values (lists of entries or hosts, at any depth). Stops
// counting there, so asking costs little even of a very large document.
bool isLargeDocument(const nlohmann::ordered_json& document);

// `work()`'s result, worked out on a worker thread named `threadName` when `large`, else inline.
// `work` owns what it reads (or reads only what the awaiting coroutine keeps unchanged meanwhile).
template <typename F>
QCoro::Task<std::invoke_result_t<F>> workLargeOffUiThread(bool large, F work, std::string threadName) {
  if (!large) co_return work();
  auto running = runOnWorker(std::move(work), std::move(threadName));
  co_return co_await std::move(running);
}

}  // namespace kq
