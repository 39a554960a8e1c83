#include "client/account/account_wiring.h"

#include "client/account/account_panel_session.h"
#include "client/panel/panel_session_sources.h"

namespace kq {

void wireAccount() {
  static AccountPanelSession session;
  static AccountSessionRecovery recovery;
  installPanelAccount(session, recovery);
}

}  // namespace kq
