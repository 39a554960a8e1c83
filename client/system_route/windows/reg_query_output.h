#pragma once
// Reading one value out of the listing that "reg query <key>" prints. The output is outside
// input: any text gives a state, never a failure.
#include <string_view>

#include "client/system_route/windows/registry_value_state.h"

namespace kq {

// The first line whose first column (columns are separated by two or more blanks) equals the name
// without letter case and that has a type and data: {"exists": true, "type", "data"}, the data
// columns joined with two spaces. No such line: {"exists": false}.
RegistryValueState parseRegQueryValue(std::string_view output, std::string_view name);

}  // namespace kq
