/*
 * Drives the Invite tab by moving a record from the cache or the panel into the fields the view
 * reads, then calling `onChanged`. Loading shows a cached record first and asks the panel when
 * that is stale or absent; generating a code empties the cache and goes through the same load. The
 * coroutines do not keep the page alive. They hold a copy of the shared `life_` flag and test it
 * after a wait, before touching the page again.
 */
#include "client/shop/invite_page.h"

#include <cmath>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/shop/load_failure_text.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kStage = "invite-info";

}  // namespace

// Fills in the cache, the query and the two configuration readers. The texts and the notice, log
// and clipboard callbacks stay empty for the caller to set; the page tests them before use, and
// without `texts` a failed load leaves no error text.
InvitePageParts InvitePageParts::production() {
  InvitePageParts p;
  p.cache = &SessionDataCache::instance();
  p.query = [](std::string action) { return ActionClient::instance().query(std::move(action)); };
  // Read anew on each call, so a configuration that arrives later counts from the next applied
  // record. A missing or empty domain means no link can be built.
  p.inviteBaseAddress = []() -> std::optional<std::string> {
    const auto& config = AirportService::instance().config();
    if (!config || !config->inviteDomain || config->inviteDomain->empty()) return std::nullopt;
    return config->inviteDomain;
  };
  p.panelType = []() -> std::optional<std::string> {
    const auto& config = AirportService::instance().config();
    if (!config) return std::nullopt;
    return config->panelType;
  };
  return p;
}

InvitePage::InvitePage(InvitePageParts parts) : parts_(std::move(parts)) {}

InvitePage::~InvitePage() { remove(); }

// Writes through the shared pointer, so a coroutine that copied `life_` sees the change even after
// the page itself is destroyed.
void InvitePage::remove() { *life_ = false; }

void InvitePage::changed() {
  if (shown() && onChanged) onChanged();
}

void InvitePage::start() { spawnDetached(loadInviteInfo(), "invite page load"); }

// With a fresh record the coroutine ends without a request. With a stale one it goes on to the
// panel but keeps `loading_` false, so the old figures stay visible; with none it shows loading
// and clears an earlier error.
QCoro::Task<void> InvitePage::loadInviteInfo() {
  // Keeps the flag readable after the page is gone, when reading `life_` through `this` would
  // touch freed memory.
  auto life = life_;
  const std::optional<Json> cached = parts_.cache->inviteInfo();
  if (cached) {
    applyInviteInfo(*cached);
    // `applyInviteInfo` has already notified once with the old flag; the `changed` below publishes
    // the cleared one.
    loading_ = false;
    changed();
    // A stale record stays on screen while it is refreshed.
    if (!parts_.cache->isInviteInfoStale()) co_return;
  } else {
    loading_ = true;
    errorText_.reset();
    changed();
  }
  std::exception_ptr failure;
  try {
    const Json data = co_await AuthApi::fetchInviteInfo(parts_.query);
    // Checked before `parts_` is used, because the page may have been destroyed during the wait. A
    // late answer is therefore not cached either.
    if (!*life) co_return;
    const Json record = normaliseInviteInfo(data);
    parts_.cache->setInviteInfo(record);
    applyInviteInfo(record);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*life) co_return;
  if (failure) {
    if (parts_.debugLog) parts_.debugLog("[InvitePageNew] Load error: " + kq::errorText(failure));
    // A failed refresh is logged but not shown when a record was cached, since its figures are
    // still on screen.
    if (!cached && parts_.texts) {
      const bool chinese = parts_.chinese && parts_.chinese();
      errorText_ = formatErrorWithDiagnostic(failure, kStage, describeLoadFailure(failure, *parts_.texts),
                                             chinese ? "诊断码" : "Diagnostic code", kStage);
    }
  }
  loading_ = false;
  changed();
}

// Tolerates a cached record with missing or mistyped fields: numbers fall back to 0 and the code
// to an empty string.
void InvitePage::applyInviteInfo(const Json& record) {
  const auto number = [&record](const char* key) { return record.contains(key) && record[key].is_number(); };
  const std::int64_t count = number("invite_num") ? record["invite_num"].get<std::int64_t>() : 0;
  const double commission = number("payback_sum") ? record["payback_sum"].get<double>() : 0.0;
  const std::string code =
      record.contains("code") && record["code"].is_string() ? record["code"].get<std::string>() : std::string();
  const std::string link = kq::inviteLink(parts_.inviteBaseAddress ? parts_.inviteBaseAddress() : std::nullopt, code);
  if (!shown()) return;
  inviteCount_ = count;
  commission_ = commission;
  inviteCode_ = code;
  inviteLink_ = link;
  changed();
}

bool InvitePage::supportsCodeGeneration() const {
  return invitePanelKind(parts_.panelType ? parts_.panelType() : std::nullopt) != PanelType::ssPanelMetron;
}

QCoro::Task<void> InvitePage::generateNewCode() {
  // The flag is raised before the first wait, so a second call made meanwhile returns here without
  // a request.
  if (!supportsCodeGeneration() || generating_) co_return;
  auto life = life_;
  generating_ = true;
  changed();
  std::string code;
  std::exception_ptr failure;
  try {
    code = co_await AuthApi::generateInviteCode(parts_.query);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*life) co_return;
  const std::string failed = parts_.texts ? std::string(parts_.texts->inviteGenerateFailed()) : "Generation failed";
  if (failure) {
    if (parts_.showError) parts_.showError(failed + ": " + kq::errorText(failure));
  } else if (code.empty()) {
    if (parts_.showError) parts_.showError(failed);
  } else {
    // Without this the reload would find the record still fresh and return with the old code.
    parts_.cache->scrubTenMinuteCache();
    // Load failures are handled inside, so the success notice below appears even if the reload
    // fails: the code was issued by then.
    co_await loadInviteInfo();
    if (!*life) co_return;
    if (parts_.showSuccess && parts_.texts) parts_.showSuccess(std::string(parts_.texts->inviteCodeGenerated()));
  }
  generating_ = false;
  changed();
}

void InvitePage::copyInviteCode() {
  if (inviteCode_.empty()) return;
  if (parts_.copyToClipboard) parts_.copyToClipboard(inviteCode_);
  if (parts_.showSuccess && parts_.texts) parts_.showSuccess(std::string(parts_.texts->copiedToClipboard()));
}

// A non-empty link implies a code, as `inviteLink` gives nothing without one. The code alone is
// copied when no base address is known.
InvitePage::Share InvitePage::shareInvite() {
  if (!inviteLink_.empty()) return Share::qrDialog;
  if (inviteCode_.empty()) return Share::nothing;
  copyInviteCode();
  return Share::copiedCode;
}

void InvitePage::copyInviteLink() {
  if (inviteLink_.empty()) return;
  if (parts_.copyToClipboard) parts_.copyToClipboard(inviteLink_);
  if (parts_.showSuccess && parts_.texts) parts_.showSuccess(std::string(parts_.texts->copiedToClipboard()));
}

// 12.6 + 0.5 = 13.1, whose floor is 13. Negative halves go up as well: -2.5 gives -2, where
// std::round would give -3.
std::string InvitePage::commissionText() const {
  return "¥" + std::to_string(static_cast<long long>(std::floor(commission_ + 0.5)));
}

}  // namespace kq
