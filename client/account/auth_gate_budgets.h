#pragma once
// The start-up gate's budgets: one step of the gate, and the saved-session check's share of it.
// The security start-up runs its steps within the same budget.
#include <algorithm>
#include <chrono>
#include <optional>

namespace kq {

inline constexpr std::chrono::milliseconds kStartupStepBudget{20000};

// The session check's own budget after `elapsed` of the gate's step; none under 1 s.
inline std::optional<std::chrono::milliseconds> sessionVerifyBudget(std::chrono::milliseconds elapsed) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds remaining = kStartupStepBudget - elapsed - 5000ms - 1000ms;
  if (remaining < 1000ms) return std::nullopt;
  return std::min<std::chrono::milliseconds>(remaining, 12000ms);
}

}  // namespace kq
