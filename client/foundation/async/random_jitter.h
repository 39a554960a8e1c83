#pragma once
// Full jitter for retry back-offs: a uniformly random wait from zero up to a bound, drawn from a
// generator the caller owns so tests can seed it. Not for secrets (a plain 64-bit Mersenne
// twister).
#include <chrono>
#include <cstdint>
#include <functional>

namespace kq {

// A uniformly random whole number from 0 to `max`, both included.
using RandomSource = std::function<std::uint64_t(std::uint64_t max)>;
// A generator of its own, seeded from the system (or from `seed`, for reproducible draws).
RandomSource makeRandomSource();
RandomSource makeRandomSource(std::uint64_t seed);
// A uniformly random whole number of microseconds from 0 to `max`; zero when `max` is not positive.
std::chrono::microseconds randomJitter(std::chrono::microseconds max, const RandomSource& random);

}  // namespace kq
