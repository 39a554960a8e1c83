#pragma once
// Process start-up on Windows: DLL search hardening and the command line as UTF-8 arguments.
#include <string>
#include <vector>

namespace kq::win32 {

// Removes the current folder from the DLL search order and, where the system has it, limits the
// search to the application folder and System32.
void hardenDllSearchPath();

// Every argument after the program name; one that does not convert becomes "".
std::vector<std::string> commandLineArguments();

}  // namespace kq::win32
