#pragma once
// The panel's announcements read ("notice.list", no parameters) on the account facade.
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class ActionClient;
class NoticeService;

// The process's notice service over the process's action client and preferences, made on first use.
NoticeService& noticeService();

namespace AuthApi {

// The answer's notices as noticeMapsOf gives them; failures of the query pass unchanged.
QCoro::Task<std::vector<nlohmann::ordered_json>> listNotices(ActionClient& actions);

}  // namespace AuthApi
}  // namespace kq
