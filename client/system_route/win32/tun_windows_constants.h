#pragma once
// The Windows values the TUN preflight passes and compares, spelled out so the calls read as what
// they mean; tun_win32_platform.cpp pins each to the SDK's definition.
#include <cstdint>

namespace kq::win32 {

inline constexpr std::uint32_t kScManagerConnect = 1;     // SC_MANAGER_CONNECT
inline constexpr std::uint32_t kServiceQueryStatus = 4;   // SERVICE_QUERY_STATUS
inline constexpr std::intptr_t kCurrentProcessPseudoHandle = -1;
inline constexpr std::uint16_t kImageFileMachineArm64 = 0xAA64;  // 43620
inline constexpr int kShowNormal = 1;                     // SW_SHOWNORMAL
inline constexpr const wchar_t* kRunasVerb = L"runas";

}  // namespace kq::win32
