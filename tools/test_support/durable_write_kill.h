#pragma once
// A crash test child's kill switch. Every atomic file write ends in the rename of its temporary
// into place (relative to the file's folder); this counts the renames onto the watched names and
// ends the process with SIGKILL right after the chosen one, the way a crash or a power cut would,
// with that write complete on disk. Only a program that calls it gets the rename hook.
#include <filesystem>
#include <vector>

namespace kq::test {

// From now on counts the durable writes of `file` and kills the process right after the
// `killAt`-th; 0 only counts.
void watchDurableWrites(const std::filesystem::path& file, int killAt);
// The same, but the `killAt`-th write dies just before its rename: its temporary is complete on
// disk and the file keeps what it held, as a crash inside the write leaves them.
void watchTemporaryWrites(const std::filesystem::path& file, int killAt);
// The same over the writes of several files, counted together in the order they happen.
void watchDurableWrites(const std::vector<std::filesystem::path>& files, int killAt);
// The durable writes of the watched files counted so far.
int durableWrites();

}  // namespace kq::test
