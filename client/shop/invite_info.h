#pragma once
// The invitation record of the Invite tab: the panel's "invite.info" answer in one shape, the
// registration link its code gives, whether the airport's panel can issue a new code, and the two
// panel actions. The root shell's preload and the page share them.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/shop_enums.h"

namespace kq {

class SessionDataCache;

using InviteQuery = std::function<QCoro::Task<nlohmann::ordered_json>(std::string action)>;

// {"invite_num": integer, "payback_sum": real, "code": text} in that order: the first of "codes"
// (else "code"), "count" (else "invite_num"), "commission" (else "payback_sum"). FormatException
// for a count that is not an integer or an amount that is not a number.
nlohmann::ordered_json normaliseInviteInfo(const nlohmann::ordered_json& data);

// The panel's registration page for the code: the trimmed base without one trailing "/", then
// "/#/auth/register?code=" and the code as a query value (percent-encoded, so "&", "#" or a blank
// cannot cut the link short). Empty without a code or a base.
std::string inviteLink(const std::optional<std::string>& baseAddress, const std::string& code);

// "v2board" or "xboard" (in any case, or contained in the text) can issue codes; "sspanel",
// "metron", any other text and an empty one cannot; no configuration counts as `ssPanelMetron`.
PanelType invitePanelKind(const std::optional<std::string>& panelType);

namespace AuthApi {
// "invite.info": the answer's data.
QCoro::Task<nlohmann::ordered_json> fetchInviteInfo(InviteQuery query);
// "invite.generate": the answer's "code", empty when absent; FormatException when it is no text.
QCoro::Task<std::string> generateInviteCode(InviteQuery query);
}  // namespace AuthApi

// The root shell's preload: the record is stored only while the login it was asked for is current.
QCoro::Task<void> preloadInviteInfo(InviteQuery query, SessionDataCache& cache);

}  // namespace kq
