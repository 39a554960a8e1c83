#pragma once
// The figures under the home screen's route controls: the traffic metrics (elapsed time, upload and
// download speed, placeholders while not connected) and the account warning chips.
#include <optional>
#include <vector>

#include <QtWidgets/QFrame>

#include "client/connection/home_account_warnings.h"
#include "client/connection/home_inputs.h"
#include "client/connection/ui/home_style.h"

class QLabel;
class QVBoxLayout;

namespace kq {

class HomeMetricsCard : public QFrame {
 public:
  explicit HomeMetricsCard(QWidget* parent = nullptr);

  // The card look (58 high, on the surface) or the bare row.
  void setCardLook(bool card);
  // None shows "--:--:--" and "-- MB/s".
  void setSample(const std::optional<HomeTrafficSample>& sample);
  QString cellText(int cell) const;

 private:
  void restyle();

  bool card_ = true;
  ShownState<bool> shown_;
  QLabel* icons_[3];
  QLabel* values_[3];
  QFrame* dividers_[2];
};

class HomeAccountWarnings : public QWidget {
 public:
  explicit HomeAccountWarnings(QWidget* parent = nullptr);

  void setChips(const std::vector<HomeWarningChip>& chips);

 private:
  std::vector<HomeWarningChip> chips_;
  ShownState<std::vector<HomeWarningChip>> shown_;
  QVBoxLayout* column_;
};

}  // namespace kq
