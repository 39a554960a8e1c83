#pragma once
// The panel answers that end a signed-in session or name this device as removed. The start-up
// gate, the re-login, the session refresh and the node list all read them the same way.
#include <exception>
#include <optional>

#include "client/foundation/errors/panel_exceptions.h"

namespace kq {

// Whether a panel failure ended the signed-in session: codes 2002, 3002 and 3003 as trusted
// business answers, or 4209 with the reason "account_source_changed". `code` replaces the error's.
bool isSessionEndedError(const std::exception_ptr& error, std::optional<int> code = std::nullopt);

// The code a panel failure (an encrypted exchange's or the account API's) carries; none for any
// other failure.
std::optional<int> panelErrorCode(const std::exception_ptr& error);

// A business answer that is neither marked clock-skew nor failed its integrity checks.
bool isTrustedBusinessAnswer(const EncryptedHttpException& e);

// A business answer with code 2002 and reason "device_removed" that is neither marked clock-skew
// nor failed its integrity checks.
bool isDeviceRemovedError(const EncryptedHttpException& error);

}  // namespace kq
