#pragma once
// What the Profile tab shows of the account, its plan and its devices, and the texts it shows them
// in. Filled step by step as the cache and the panel answer; the page only lays the texts out.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

class AppLocalizations;
struct DeviceListResult;

struct ProfileFigures {
  using Json = nlohmann::ordered_json;

  std::optional<std::string> email, planName, expiryText;
  bool expiryFromShell = false;  // the shell's expiry text stays over the summary's
  double balance = 0;            // currency units
  double usedGiB = 0, totalGiB = 0;
  std::int64_t onlineDevices = 0, deviceLimit = 10;
  bool deviceLimitUnlimited = false;
  bool subscriptionActive = true, noPlan = false;

  // A subscription summary ("plan_id", "expires" or "expired_at" in Unix seconds, "upload" or "u",
  // "download" or "d", "total" or "transfer_enable" in bytes, "plan" or "plan_name"): its traffic
  // and state; with `names` also its expiry date and, while none is known, its plan name.
  void takeSummary(const Json& summary, std::int64_t nowSeconds, const AppLocalizations& texts, bool names);
  // The cached device list with its limit.
  void takeCachedDevices(const Json& list, std::int64_t limit);
  // A device list the panel answered.
  void takeDeviceList(const DeviceListResult& list);
  // The user info's e-mail and its "balance" in cents.
  void takeUserInfo(const Json& user);
};

enum class ProfileStatus { noPlan, active, expired };

struct ProfileTexts {
  std::string email, planChip, statusChip, balanceLine;
  ProfileStatus status = ProfileStatus::active;
  std::string usedLabel, used, totalLabel, total, expiryLabel, expiry, limitLabel, limit;
  std::string usageLabel, usagePercent;
  double usageRatio = 0;  // 0 to 1
  std::string devices;    // the device row's trailing text
};

ProfileTexts profileTextsOf(const ProfileFigures& figures, const AppLocalizations& texts);

}  // namespace kq
