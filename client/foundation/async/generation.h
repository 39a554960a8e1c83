#pragma once
// Generation fences: work captures a token before it waits and checks it afterwards; a bump in
// between (sign-out, account change, newer load) marks the result as no longer wanted. Tokens
// outlive their Generation safely and may be checked from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kq {

class GenerationToken {
 public:
  bool isCurrent() const { return counter_->load(std::memory_order_acquire) == value_; }
  std::uint64_t value() const { return value_; }

 private:
  friend class Generation;
  GenerationToken(std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::uint64_t value)
      : counter_(std::move(counter)), value_(value) {}
  std::shared_ptr<const std::atomic<std::uint64_t>> counter_;
  std::uint64_t value_;
};

class Generation {
 public:
  Generation() : counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  // Makes every earlier token stale; returns the new generation.
  std::uint64_t bump() { return counter_->fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t current() const { return counter_->load(std::memory_order_acquire); }
  GenerationToken token() const { return GenerationToken(counter_, current()); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace kq
