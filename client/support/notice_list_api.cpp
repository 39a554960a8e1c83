/*
 * Connects the notice service to the panel query and to the stored preferences.
 */
#include "client/support/notice_list_api.h"

#include <utility>

#include "client/foundation/platform/preferences_store.h"
#include "client/panel/action_client.h"
#include "client/support/notice_item.h"

namespace kq {

NoticeService& noticeService() {
  // The empty braces leave sanitize unset, so the NoticeService constructor puts in
  // sanitizeNoticeText.
  static NoticeService service({[] { return AuthApi::listNotices(ActionClient::instance()); }, {},
                                &PreferencesStore::instance()});
  return service;
}

namespace AuthApi {

QCoro::Task<std::vector<nlohmann::ordered_json>> listNotices(ActionClient& actions) {
  auto reply = actions.query("notice.list", nlohmann::ordered_json::object());
  const nlohmann::ordered_json data = co_await std::move(reply);
  // A FormatException from noticeMapsOf leaves through the task too.
  co_return noticeMapsOf(data);
}

}  // namespace AuthApi
}  // namespace kq
