#pragma once
// Where a durable write waits for the disk: on the calling thread, or on a worker while the
// calling coroutine is suspended. The worker form is only for a caller that awaits the write to its
// end: the write's owner must outlive it, and the UI thread keeps turning during the flush, which
// takes long on a busy disk.

namespace kq {

enum class FlushOn { callingThread, worker };

}  // namespace kq
