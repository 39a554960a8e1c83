#pragma once
// The regular expressions a download rule may carry: a small, fully anchored subset that means the
// same in every engine and can never match outside a host name.
#include <optional>
#include <string_view>

#include "client/foundation/enums/lane_enums.h"

namespace kq {

// None when the pattern is accepted.
std::optional<LaneRegexRejection> checkLanePattern(std::string_view pattern);

}  // namespace kq
