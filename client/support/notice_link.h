#pragma once
// A tap on a link of a notice: only web and mail links leave the app, in the desktop's handler.
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class UrlLauncher;

// True when the launcher was asked to open the link.
QCoro::Task<bool> openNoticeLink(std::string text, UrlLauncher& launcher);

}  // namespace kq
