#pragma once
// The one application logger. Every line begins with the writer's tag in square brackets and a
// blank, e.g. appLog("[RootShell] shown"). Nothing is written unless a debug-log session is active.
// Safe to call from any thread; never throws.
#include <string_view>

namespace kq {

void appLog(std::string_view text) noexcept;

}  // namespace kq
