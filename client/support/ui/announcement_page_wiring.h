#pragma once
// The production Announcements tab: the process's notice service and session cache, pictures of
// the operator's hosts over the app's TLS clients, links through the desktop's launcher.
#include "client/support/ui/announcement_page.h"

namespace kq {

AnnouncementPageParts productionAnnouncementPageParts(UrlLauncher& launcher);

}  // namespace kq
