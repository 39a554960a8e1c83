/*
 * Turns the account's traffic figures and expiry text into at most two chips. The two checks are
 * independent of one another and append in a fixed order, so the result order does not depend on
 * which is more urgent. The current time is an argument, which lets the tests pin it.
 */
#include "client/connection/home_account_warnings.h"

#include <algorithm>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/fixed_decimal.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/user_subscription_source.h"

namespace kq {

std::vector<HomeWarningChip> homeAccountWarnings(const HomeAccountSummary& account,
                                                 std::chrono::system_clock::time_point now,
                                                 const AppLocalizations& texts) {
  std::vector<HomeWarningChip> chips;
  // A total of zero or less gives no chip, and the test also keeps the division below from a zero
  // divisor.
  if (account.totalTrafficGb > 0) {
    const double ratio = account.usedTrafficGb / account.totalTrafficGb;
    if (ratio >= 0.8) {
      // Use can pass the total: 60 of 50 GB shows 0.0 GB left, while the percentage still reads
      // 120%.
      const double left = std::max(account.totalTrafficGb - account.usedTrafficGb, 0.0);
      chips.push_back({HomeWarningChip::Kind::traffic,
                       std::string(texts.text(TextKey::remainingTraffic)) + ": " + formatFixed(left, 1) + " GB (" +
                           formatFixed(ratio * 100, 0) + "%)",
                       ratio >= 0.95 ? HomeTone::danger : HomeTone::warning});
    }
  }
  if (!account.expiryText.empty()) {
    if (const auto expiry = parseIsoDateTime(account.expiryText)) {
      using namespace std::chrono;
      const auto deadline = *expiry + hours(24);
      if (now < deadline) {
        // Whole hours, then whole days, both cut down: 95 hours to the deadline give 3, so the
        // chip starts just under 96 hours.
        const auto days = duration_cast<hours>(deadline - now).count() / 24;
        if (days <= 3) {
          chips.push_back({HomeWarningChip::Kind::expiry,
                           std::to_string(days) + " " + trimmed(texts.text(TextKey::days)) + " " +
                               std::string(texts.text(TextKey::remaining)),
                           days < 2 ? HomeTone::danger : HomeTone::warning});
        }
      } else {
        chips.push_back({HomeWarningChip::Kind::expiry, std::string(texts.text(TextKey::statusExpired)), HomeTone::danger});
      }
    }
  }
  return chips;
}

}  // namespace kq
