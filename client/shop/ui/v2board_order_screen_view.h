#pragma once
// The checkout page's widgets over its state: plan card, period chips, coupon field, balance card,
// bottom bar with the submit button, and the busy overlay. It redraws on every state change and
// forwards the user's actions; closing it tells the state that no one is looking any more.
#include <map>
#include <memory>
#include <string>

#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kq {

class AppLocalizations;
class V2BoardOrderScreen;

class V2BoardOrderScreenView : public QWidget {
 public:
  // `couponCheck`: the panel checks coupons, so the page offers the field.
  V2BoardOrderScreenView(std::shared_ptr<V2BoardOrderScreen> page, const AppLocalizations& texts, bool couponCheck,
                         QWidget* parent = nullptr);
  ~V2BoardOrderScreenView() override;

  V2BoardOrderScreen& page() const { return *page_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void onSubmit();

  std::shared_ptr<V2BoardOrderScreen> page_;
  const AppLocalizations& texts_;
  std::map<std::string, QPushButton*> chips_;
  QLineEdit* coupon_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* balance_ = nullptr;
  QLabel* balanceNote_ = nullptr;
  QLabel* bottomLabel_ = nullptr;
  QLabel* bottomAmount_ = nullptr;
  QPushButton* submit_ = nullptr;
  QWidget* overlay_ = nullptr;
  QLabel* overlayStatus_ = nullptr;
};

}  // namespace kq
