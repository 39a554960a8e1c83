#pragma once
// Command lines for a Windows program we start ourselves (the elevated restart): each argument
// quoted so that the Microsoft C run-time's parser gives it back unchanged. Qt-free.
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// The Microsoft C run-time convention for one command-line argument.
std::string quoteWindowsArgument(std::string_view argument);
// The quoted arguments joined by one blank; empty for no arguments.
std::string elevatedRestartArguments(const std::vector<std::string>& arguments);

}  // namespace kq
