/*
 * Builds random sources on a 64-bit Mersenne twister and uses them to draw bounded waits.
 */
#include "client/foundation/async/random_jitter.h"

#include <memory>
#include <random>
#include <utility>

namespace kq {

namespace {

// The engine is shared because std::function copies its callable: copies of one source continue a
// single sequence instead of each repeating the same draws.
RandomSource fromEngine(std::shared_ptr<std::mt19937_64> engine) {
  return [engine = std::move(engine)](std::uint64_t max) {
    return std::uniform_int_distribution<std::uint64_t>(0, max)(*engine);
  };
}

}  // namespace

RandomSource makeRandomSource() { return fromEngine(std::make_shared<std::mt19937_64>(std::random_device{}())); }

RandomSource makeRandomSource(std::uint64_t seed) { return fromEngine(std::make_shared<std::mt19937_64>(seed)); }

std::chrono::microseconds randomJitter(std::chrono::microseconds max, const RandomSource& random) {
  // A negative count cast to unsigned would become a huge bound.
  if (max.count() <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::int64_t>(random(static_cast<std::uint64_t>(max.count()))));
}

}  // namespace kq
