#pragma once
// Large entry pool documents (the paged protocol and the cache allow 16384 pools of 16 members)
// take long enough to parse that the UI thread would freeze; above 256 KiB of text the parse runs
// on a worker. The lane reasons it records are held and recorded on the calling thread afterwards,
// in their order, so the registry sees what an in-place parse would have given it.
#include <cstddef>
#include <functional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/lanes/entry_pool_snapshot.h"

namespace kq {

class EntryLanes;

inline constexpr std::size_t kWorkerParseBytes = 256 * 1024;

// Whether the compact text of `value` is longer than `bytes`, stopping as soon as it is. Exact
// but for escapes inside strings and real numbers, which count 8 characters each.
bool jsonTextLongerThan(const nlohmann::ordered_json& value, std::size_t bytes);

// Runs `parse` on a worker when `large`, else at once; `parse` records its reasons into the
// registry it is given, which is `reasons` only when it runs in place.
QCoro::Task<SharedEntryPoolSnapshot> parseEntryPoolOffThread(bool large,
                                                             std::function<SharedEntryPoolSnapshot(EntryLanes&)> parse,
                                                             EntryLanes& reasons);

}  // namespace kq
