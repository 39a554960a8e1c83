#pragma once
// The four kinds of on-screen notice and how long each stays up.
#include <chrono>
#include <string_view>

namespace kq {

enum class NoticeType { success, error, warning, info };

// Errors and warnings need reading: 6 s; success and info 4 s.
constexpr std::chrono::milliseconds noticeDisplayTime(NoticeType type) {
  return type == NoticeType::error || type == NoticeType::warning ? std::chrono::milliseconds(6000)
                                                                  : std::chrono::milliseconds(4000);
}

constexpr std::string_view noticeTypeName(NoticeType type) {
  switch (type) {
    case NoticeType::success: return "success";
    case NoticeType::error: return "error";
    case NoticeType::warning: return "warning";
    case NoticeType::info: break;
  }
  return "info";
}

}  // namespace kq
