#pragma once
// The plan store: one card per plan (traffic, feature lines, headline price), in a grid of one to
// three columns by width; a tap hands the plan to the host. Inline (in the Subscription tab) it
// shows the host's list and load state and takes the height of its rows; standalone it loads the
// list itself, scrolls and can be pulled to refresh.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/shop/plan.h"

class QGridLayout;
class QVBoxLayout;

namespace kq {

class AppLocalizations;
class Clock;

struct PlansScreenInputs {
  std::function<void(const Plan&)> onSelectPlan;
  std::optional<std::int64_t> currentPlanId;
  bool inlineLayout = false;
  // Standalone: the "plan.list" items, and the failure text with its diagnostic line.
  std::function<QCoro::Task<std::vector<nlohmann::ordered_json>>()> listPlans;
  std::function<std::string(std::exception_ptr error, const std::string& message)> withDiagnostic;
  Clock* clock = nullptr;  // times the pull to refresh; none: the system clock
  // Inline: the host's list and its load state.
  std::vector<Plan> hostPlans;
  bool hostPlansLoaded = false;
  bool hostPlansFailed = false;
  std::function<void()> onRetry;  // none: the screen's own load
};

// A centred message with a retry button, under the given keys.
QWidget* shopErrorStateView(const QString& key, const QString& message, const QString& retryKey,
                            const QString& retryLabel, std::function<void()> onRetry, QWidget* parent);

class V2BoardPlansScreen : public QWidget {
 public:
  V2BoardPlansScreen(PlansScreenInputs inputs, const AppLocalizations& texts, QWidget* parent = nullptr);
  ~V2BoardPlansScreen() override;

  QCoro::Task<void> load();
  bool loading() const { return loading_; }
  const std::vector<Plan>& plans() const { return plans_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* buildGrid(int width);

  PlansScreenInputs inputs_;
  const AppLocalizations& texts_;
  bool loading_ = true;
  std::vector<Plan> plans_;
  std::optional<std::string> errorText_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  int columns_ = 0;
};

}  // namespace kq
