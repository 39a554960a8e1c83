#pragma once
// The Profile tab's page: its start steps (the scroll position created once, the version load
// started, the shell's figures copied in, the load started, the airport configuration followed)
// and its load through the per-login session cache. The tab's entries are the shell's. A load
// that outlives its login stores nothing for the next one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QtWidgets/QWidget>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kq {

class AppLocalizations;
class SessionDataCache;

struct ProfilePageParams {
  int initialScrollOffset = 0;
  std::optional<nlohmann::ordered_json> summary;
  std::optional<std::string> planName;
  std::optional<double> balance;
  std::optional<std::string> expiryText;
};

struct ProfilePageParts {
  SessionDataCache* cache = nullptr;
  std::function<QCoro::Task<nlohmann::ordered_json>()> fetchSubscriptionSummary;
  std::function<QCoro::Task<nlohmann::ordered_json>()> fetchUserInfo;
  // The device list and the account's device limit.
  std::function<QCoro::Task<std::pair<nlohmann::ordered_json, std::int64_t>>()> fetchDevices;
  std::function<void()> ensureRuntimeLoaded;  // the versions line's load, not awaited
  // Calls back with the current airport configuration's "cs_enabled" and then with that of every
  // applied one.
  std::function<Subscription(std::function<void(bool customerService)>)> watchAirportConfig;
  // The support row's chat, pushed over the app from the page; unset: no row.
  std::function<void(QWidget* context)> openCustomerService;
  // The shell's entries of the tab.
  std::function<void(QVBoxLayout* column, QWidget* parent)> entries;
  const AppLocalizations* texts = nullptr;
  std::function<bool()> chinese;
  std::function<void(const std::string&)> debugLog;
};

class ProfilePage : public QWidget {
 public:
  ProfilePage(ProfilePageParams params, ProfilePageParts parts, QWidget* parent = nullptr);
  ~ProfilePage() override;

  QCoro::Task<void> load();

  bool loading() const { return loading_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  const std::optional<nlohmann::ordered_json>& summary() const { return summary_; }
  bool customerService() const { return customerService_; }
  QScrollArea* scroll() const { return scroll_; }

 private:
  void redraw();

  ProfilePageParams params_;
  ProfilePageParts parts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QScrollArea* scroll_ = nullptr;
  QWidget* status_ = nullptr;
  QPushButton* customerServiceRow_ = nullptr;
  Subscription configSubscription_;
  std::optional<nlohmann::ordered_json> summary_;
  std::optional<std::string> planName_, expiryText_;
  std::optional<double> balance_;
  bool loading_ = false;
  bool customerService_ = false;
  std::optional<std::string> errorText_;
};

}  // namespace kq
