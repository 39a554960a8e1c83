#pragma once
// UTF-16 <-> UTF-8 at the Win32 boundary and the runner's debug output.
#include <string>

namespace kq::win32 {

// WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS): "" for a null input or an invalid one.
std::string utf8FromUtf16(const wchar_t* text);
std::wstring utf16FromUtf8(const std::string& text);
// OutputDebugStringW of `text` + "\n"; texts begin "[Kindelvar] ".
void debugLine(const std::string& text);

}  // namespace kq::win32
