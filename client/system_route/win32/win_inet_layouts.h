#pragma once
// Our own declarations of the structures the WinInet per-connection options and the RAS phonebook
// listing fill, with the layout 64-bit Windows gives them (pinned below), and the option numbers.
// Plain C++ without windows.h, so the calls that fill them build and are tested on Linux as well.
#include <cstddef>
#include <cstdint>

namespace kq::win32 {

inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr std::uint32_t kInternetOptionPerConnectionOption = 75;

inline constexpr std::uint32_t kPerConnFlags = 1;
inline constexpr std::uint32_t kPerConnProxyServer = 2;
inline constexpr std::uint32_t kPerConnProxyBypass = 3;
inline constexpr std::uint32_t kPerConnAutoconfigUrl = 4;
inline constexpr std::uint32_t kPerConnFlagsUi = 10;

// INTERNET_PER_CONN_OPTIONW: the option number, then a number or a string.
struct PerConnOption {
  std::uint32_t option;
  union {
    char16_t* text;
    std::uint32_t number;
    std::uint32_t fileTime[2];
  } value;
};

// INTERNET_PER_CONN_OPTION_LISTW; `connection` null means the LAN.
struct PerConnOptionList {
  std::uint32_t size;
  char16_t* connection;
  std::uint32_t optionCount;
  std::uint32_t optionError;
  PerConnOption* options;
};

inline constexpr std::size_t kRasMaxEntryName = 256;
inline constexpr std::size_t kMaxPath = 260;

// RASENTRYNAMEW as Windows 2000 and later lay it out.
struct RasEntryName {
  std::uint32_t size;
  char16_t entryName[kRasMaxEntryName + 1];
  std::uint32_t flags;
  char16_t phonebookPath[kMaxPath + 1];
};

inline constexpr std::uint32_t kErrorBufferTooSmall = 603;

#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(PerConnOption) == 16 && offsetof(PerConnOption, value) == 8);
static_assert(sizeof(PerConnOptionList) == 32);
static_assert(offsetof(PerConnOptionList, connection) == 8 && offsetof(PerConnOptionList, optionCount) == 16 &&
              offsetof(PerConnOptionList, optionError) == 20 && offsetof(PerConnOptionList, options) == 24);
static_assert(sizeof(RasEntryName) == 1048);
static_assert(offsetof(RasEntryName, entryName) == 4 && offsetof(RasEntryName, flags) == 520 &&
              offsetof(RasEntryName, phonebookPath) == 524);
#endif

}  // namespace kq::win32
