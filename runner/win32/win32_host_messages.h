#pragma once
// The host window's handling of the messages that are not the engine's: the show fallback timer,
// sleep and wake, and the arguments a later start forwards.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kq::win32 {

inline constexpr UINT_PTR kShowFallbackTimerId = 0x4B515A01;
inline constexpr UINT kShowFallbackMs = 8000;

// "systemWillSleep" for PBT_APMSUSPEND, "systemDidWake" for either resume code, else nothing.
std::optional<std::string> powerBroadcastMethod(WPARAM code);

// The arguments inside a WM_COPYDATA from a later start; nullopt when it is not one or does not decode.
std::optional<std::vector<std::string>> forwardedArguments(const COPYDATASTRUCT* data);

}  // namespace kq::win32
