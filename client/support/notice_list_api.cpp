#include "client/support/notice_list_api.h"

#include "client/panel/action_client.h"
#include "client/support/notice_item.h"

namespace kq::AuthApi {

QCoro::Task<std::vector<nlohmann::ordered_json>> listNotices(ActionClient& actions) {
  const nlohmann::ordered_json data = co_await actions.query("notice.list");
  co_return noticeMapsOf(data);
}

}  // namespace kq::AuthApi
