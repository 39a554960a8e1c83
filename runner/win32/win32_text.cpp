/*
 * Converts text between the UTF-16 of Win32 calls and UTF-8, each time with a sizing call before
 * the converting one. The failure log in utf8FromUtf16 goes through debugLine, which calls
 * utf16FromUtf8; that one fails silently, so logging can't recurse.
 */
#include "runner/win32/win32_text.h"

#include <windows.h>

#include <cstdio>

namespace kq::win32 {

std::string utf8FromUtf16(const wchar_t* text) {
  if (!text) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "[Kindelvar] Utf8FromUtf16 size probe failed, GetLastError=%lu",
                  static_cast<unsigned long>(::GetLastError()));
    debugLine(buffer);
    return {};
  }
  // The -1 length made the probe count the terminator: "é" gives size 3, so the string gets 2
  // bytes.
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  const int length = static_cast<int>(::wcslen(text));
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size - 1, nullptr, nullptr) == 0)
    return {};
  return out;
}

std::wstring utf16FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  // With flags 0, malformed UTF-8 becomes replacement characters.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

void debugLine(const std::string& text) { ::OutputDebugStringW((utf16FromUtf8(text) + L"\n").c_str()); }

}  // namespace kq::win32
