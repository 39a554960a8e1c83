#pragma once
// The Profile tab's page: its start steps (the scroll position created once, the version load
// started, the shell's figures copied in, the load started, the airport configuration followed),
// its load through the per-login session cache, and the account's summary card: e-mail, plan and
// status chips, balance, traffic, expiry and usage; the device row's count. The tab's entries are
// the shell's. A load that outlives its login stores nothing for the next one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QtWidgets/QWidget>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/device/device_answers.h"
#include "client/foundation/async/observable.h"
#include "client/support/ui/profile_figures.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QVBoxLayout;

namespace kq {

class AppLocalizations;
class Clock;
class SessionDataCache;

struct ProfilePageParams {
  int initialScrollOffset = 0;
  std::optional<nlohmann::ordered_json> summary;
  std::optional<std::string> email;
  std::optional<std::string> planName;
  std::optional<double> balance;
  std::optional<std::string> expiryText;
};

// Where the shell's rows of the tab go: the account actions, the help and support actions and the
// logout button. A page of one column may pass the same column for all three.
struct ProfileSections {
  QVBoxLayout* account = nullptr;
  QVBoxLayout* support = nullptr;
  QVBoxLayout* logout = nullptr;
};

struct ProfilePageParts {
  SessionDataCache* cache = nullptr;
  std::function<QCoro::Task<nlohmann::ordered_json>()> fetchSubscriptionSummary;
  std::function<QCoro::Task<nlohmann::ordered_json>()> fetchUserInfo;
  std::function<QCoro::Task<DeviceListResult>()> fetchDevices;
  Clock* clock = nullptr;  // the system clock when unset
  std::function<void()> ensureRuntimeLoaded;  // the versions line's load, not awaited
  // Calls back with the current airport configuration's "cs_enabled" and then with that of every
  // applied one.
  std::function<Subscription(std::function<void(bool customerService)>)> watchAirportConfig;
  // The support row's chat, pushed over the app from the page; unset: no row.
  std::function<void(QWidget* context)> openCustomerService;
  // The shell's entries of the tab.
  std::function<void(const ProfileSections& sections, QWidget* parent)> entries;
  const AppLocalizations* texts = nullptr;
  std::function<bool()> chinese;
};

class ProfilePage : public QWidget {
 public:
  ProfilePage(ProfilePageParams params, ProfilePageParts parts, QWidget* parent = nullptr);
  ~ProfilePage() override;

  QCoro::Task<void> load();

  // At this window width and wider the page stands in two columns, the left one kWideLeftColumn
  // wide, and the summary's figures in one row where they fit.
  static constexpr int kWideWidth = 600;
  static constexpr int kWideLeftColumn = 330;

  bool loading() const { return loading_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  const std::optional<nlohmann::ordered_json>& summary() const { return summary_; }
  bool customerService() const { return customerService_; }
  QScrollArea* scroll() const { return scroll_; }
  const ProfileFigures& figures() const { return figures_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildSummary(QWidget* body);
  QWidget* section(const char* key, const std::string& title, QVBoxLayout*& rows, QWidget* body);
  void placeSections();
  void placeFigures();
  void redraw();
  const AppLocalizations& texts() const;
  std::int64_t nowSeconds() const;

  ProfilePageParams params_;
  ProfilePageParts parts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QScrollArea* scroll_ = nullptr;
  QWidget* errorPanel_ = nullptr;  // in the scroll view's place while the load failed
  QPushButton* customerServiceRow_ = nullptr;
  QProgressBar* loadingBar_ = nullptr;
  QWidget* summaryCard_ = nullptr;  // the figures and usage; on compact windows the header too
  QWidget* headerCard_ = nullptr;   // the header's own card on wide windows
  QWidget* header_ = nullptr;       // e-mail, chips and balance
  QWidget *left_ = nullptr, *right_ = nullptr;
  QWidget *accountSection_ = nullptr, *supportSection_ = nullptr, *logoutSection_ = nullptr;
  QLabel *email_ = nullptr, *planChip_ = nullptr, *statusChip_ = nullptr, *balance_ = nullptr;
  QGridLayout* figureGrid_ = nullptr;
  QWidget* figureCells_[4] = {};
  QLabel *figureLabels_[4] = {}, *figureValues_[4] = {};
  QLabel *usageLabel_ = nullptr, *usagePercent_ = nullptr;
  QProgressBar* usageBar_ = nullptr;
  QLabel* deviceCount_ = nullptr;
  bool wide_ = false;
  bool figuresInRow_ = false;
  ProfileFigures figures_;
  Subscription configSubscription_;
  std::optional<nlohmann::ordered_json> summary_;
  bool loading_ = false;
  bool customerService_ = false;
  std::optional<std::string> errorText_;
};

}  // namespace kq
