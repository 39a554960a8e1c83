/*
 * Collects the profile's figures from several sources and turns them into display texts. The
 * `take` methods may come in varying order: each overwrites the figures its source knows and
 * leaves the others as they were, and input of the wrong shape is mostly passed over.
 * `profileTextsOf` then reads the collected figures without changing them, and fills gaps with
 * fallback texts.
 */
#include "client/support/ui/profile_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "client/device/device_answers.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/plan_store.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

// The first of `keys` holding a number; anything else (a text, a missing key) counts as 0.
std::int64_t numberOf(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = map.find(key);
    // Null counts as missing, so the next key gets its turn: a null "expires" beside an
    // "expired_at" of 1700 gives 1700.
    if (it == map.end() || it->is_null()) continue;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float() && std::isfinite(it->get<double>())) return static_cast<std::int64_t>(it->get<double>());
    // A value that is neither null nor a usable number ends the search: an "upload" of "5" gives 0
    // even if "u" holds 7.
    return 0;
  }
  return 0;
}

// Unlike `numberOf`, this skips a value of the wrong type and tries the next key. An empty text
// counts as found.
std::optional<std::string> textOf(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = map.find(key);
    if (it != map.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::int64_t onlineIn(const Json& list) {
  if (!list.is_array()) return 0;
  return std::count_if(list.begin(), list.end(), [](const Json& device) {
    // `value` throws on anything but an object, hence the check before it. Only a JSON true counts
    // as online; a 1, a "true" or a missing key does not.
    return device.is_object() && device.value("is_online", Json()) == Json(true);
  });
}

}  // namespace

void ProfileFigures::takeSummary(const Json& summary, std::int64_t nowSeconds, const AppLocalizations& texts,
                                 bool names) {
  if (!summary.is_object()) return;
  SubscriptionData data;
  data.planId = numberOf(summary, {"plan_id"});
  data.expires = numberOf(summary, {"expires", "expired_at"});
  data.upload = numberOf(summary, {"upload", "u"});
  data.download = numberOf(summary, {"download", "d"});
  data.total = numberOf(summary, {"total", "transfer_enable"});
  data.planName = textOf(summary, {"plan", "plan_name"});
  const SubscriptionSummary s = computeSubscriptionSummary(data, {}, &texts, nowSeconds);
  totalGiB = s.totalGiB;
  usedGiB = s.usedGiB;
  subscriptionActive = s.active;
  // A summary without a plan id reads as 0 and therefore as having no plan.
  noPlan = data.planId == 0;
  if (!names) return;
  // An expiry text from the shell is left alone. An empty computed one is stored as absent, which
  // `profileTextsOf` shows as never expiring.
  if (!expiryFromShell) expiryText = s.expiryText.empty() ? std::nullopt : std::optional(s.expiryText);
  // The first name that is not blank stays; later summaries do not replace it.
  if (blank(planName)) planName = s.planName;
}

void ProfileFigures::takeCachedDevices(const Json& list, std::int64_t limit) {
  onlineDevices = onlineIn(list);
  deviceLimit = limit;
}

void ProfileFigures::takeDeviceList(const DeviceListResult& list) {
  onlineDevices = std::count_if(list.devices.begin(), list.devices.end(), [](const DeviceRecord& d) { return d.isOnline; });
  // A negative maximum updates the online count alone and keeps the limit known so far.
  if (list.maxDevices < 0) return;
  deviceLimit = list.maxDevices;
  // An explicit flag wins. Without one, 0 or anything from 999 up means unlimited, while 5 is a
  // real limit.
  deviceLimitUnlimited = list.unlimited.value_or(list.maxDevices == 0 || list.maxDevices >= 999);
}

void ProfileFigures::takeUserInfo(const Json& user) {
  if (!user.is_object()) return;
  if (auto mail = textOf(user, {"email"})) email = std::move(mail);
  const auto cents = user.find("balance");
  // The balance arrives in hundredths: 1250 is stored as 12.5 and shown as ¥12.50. A missing or
  // non-numeric value keeps the old balance.
  if (cents != user.end() && cents->is_number() && std::isfinite(cents->get<double>()))
    balance = cents->get<double>() / 100.0;
}

ProfileTexts profileTextsOf(const ProfileFigures& f, const AppLocalizations& t) {
  ProfileTexts out;
  out.email = f.email.value_or("—");
  out.planChip = blank(f.planName) ? std::string("VIP") : *f.planName;
  // Having no plan is tested first, so it wins even if the subscription is marked active.
  out.status = f.noPlan ? ProfileStatus::noPlan : f.subscriptionActive ? ProfileStatus::active : ProfileStatus::expired;
  out.statusChip = std::string(out.status == ProfileStatus::noPlan   ? t.noSubscription()
                               : out.status == ProfileStatus::active ? t.statusActive()
                                                                     : t.statusExpired());
  out.balanceLine = std::string(t.accountBalance()) + ": ¥" + fixed(f.balance, 2);
  out.usedLabel = std::string(t.usedTraffic());
  out.used = formatTrafficGiB(f.usedGiB, " ");
  out.totalLabel = std::string(t.totalTraffic());
  out.total = formatTrafficGiB(f.totalGiB, " ");
  out.expiryLabel = std::string(t.expiryLabel());
  out.expiry = f.noPlan ? std::string(t.noSubscription()) : f.expiryText.value_or(std::string(t.expiresNever()));
  out.limitLabel = std::string(t.bandwidthLimit());
  out.limit = std::string(t.unlimited());
  out.usageLabel = std::string(t.trafficUsage());
  // A total of 0 gives 0 percent instead of a division by zero.
  const double percent = f.totalGiB > 0 ? f.usedGiB / f.totalGiB * 100 : 0;
  out.usagePercent = fixed(percent, 1) + "%";
  // The ratio is held between 0 and 1 but the percentage text is not: 15 GiB used of 10 reads
  // "150.0%" with a ratio of 1.
  out.usageRatio = std::clamp(percent / 100, 0.0, 1.0);
  out.devices = f.deviceLimitUnlimited ? std::to_string(f.onlineDevices) + std::string(t.devicesSuffix())
                                       : std::to_string(f.onlineDevices) + " / " + std::to_string(f.deviceLimit);
  return out;
}

}  // namespace kq
