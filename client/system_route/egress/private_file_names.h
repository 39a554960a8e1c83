#pragma once
// What every platform's form of the journal's private file layer shares (plain C++, so the
// Windows slice builds them too).
#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// The name of a temporary or cleared file beside `target`: "<target>.<pid>_<micros>_<counter>.<suffix>"
// (micros: the wall time in microseconds since the Unix epoch; counter: the worker's, from 1).
// Unique across processes and workers, and never one of the journal's own file names.
std::string egressUniqueSiblingName(std::string_view target, std::string_view suffix, std::int64_t processId,
                                    std::int64_t microsSinceEpoch, std::uint64_t counter);

// Equal length and every byte equal; the comparison does not stop at the first difference.
bool egressBytesEqual(std::string_view a, std::string_view b);

}  // namespace kq
