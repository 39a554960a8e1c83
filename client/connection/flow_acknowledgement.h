#pragma once
// The flow uploader names the records the core may forget as "<flow id>:<record revision>" texts;
// this turns such a list into the binding's keys. One malformed item rejects the whole list, so
// nothing is acknowledged on a guess.
#include <optional>
#include <string>
#include <vector>

#include "client/core/zuvavoroz.h"

namespace kq {

// Each item: 32 lower-case hex digits, ":" and a decimal revision from 1 to 4294967295 (split at
// the last ":"). None when any item fails.
std::optional<std::vector<FlowRecordKey>> parseFlowAcknowledgements(const std::vector<std::string>& items);

}  // namespace kq
