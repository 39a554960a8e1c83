#pragma once
// The panel's code carried by a failure: a panel request's own code, else the first "(NNN)" to
// "(NNNNN)" in its text.
#include <exception>
#include <optional>

namespace kq {

std::optional<int> panelErrorCode(const std::exception& error);

}  // namespace kq
