/*
 * Fills the page's parts with process-wide objects and adapts the picture fetch to the page's
 * types. The parts hold plain pointers, so the launcher passed in must outlive their use.
 */
#include "client/support/ui/announcement_page_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/net/platform_http_client.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/support/notice_image_fetch.h"
#include "client/support/notice_list_api.h"

namespace kq {
namespace {

// Both parameters are taken by value, so they live in the coroutine's frame across the await. No
// bytes from the fetch become nullopt.
QCoro::Task<std::optional<QByteArray>> fetchPicture(PlatformHttpClientFactory http, std::string url) {
  std::optional<std::string> bytes = co_await fetchNoticeImage(std::move(http), std::move(url), NoticeImageHosts::build(),
                                                               Clock::system());
  if (!bytes) co_return std::nullopt;
  co_return QByteArray::fromStdString(*bytes);
}

}  // namespace

AnnouncementPageParts productionAnnouncementPageParts(UrlLauncher& launcher) {
  AnnouncementPageParts parts;
  parts.notices = &noticeService();
  parts.cache = &SessionDataCache::instance();
  parts.launcher = &launcher;
  const PlatformHttpClientFactory http = QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance());
  // Captures the factory by value because the function is called after this one has returned.
  parts.fetchImage = [http](std::string url) { return fetchPicture(http, std::move(url)); };
  return parts;
}

}  // namespace kq
