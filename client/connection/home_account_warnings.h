#pragma once
// The small chips under the home screen's metrics: traffic running out (from 80 % used) and the
// plan ending (within three days of its deadline, one day after the expiry), or expired.
#include <chrono>
#include <string>
#include <vector>

#include "client/connection/home_inputs.h"
#include "client/connection/home_tone.h"

namespace kq {

class AppLocalizations;

struct HomeWarningChip {
  enum class Kind { traffic, expiry };
  Kind kind = Kind::traffic;
  std::string text;
  HomeTone tone = HomeTone::warning;  // warning or danger
  bool operator==(const HomeWarningChip&) const = default;
};

// The traffic chip first, then the expiry chip; an expiry text that does not parse gives none.
std::vector<HomeWarningChip> homeAccountWarnings(const HomeAccountSummary& account,
                                                 std::chrono::system_clock::time_point now,
                                                 const AppLocalizations& texts);

}  // namespace kq
