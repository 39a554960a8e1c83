#include "client/support/ui/profile_page.h"

#include <QtCore/QTimer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/shop/load_failure_text.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {

namespace {
constexpr const char* kStage = "profile-load";

// Where the support rows begin among the shell's entries: the chat row goes first among them.
int supportRowsStart(QVBoxLayout* column) {
  static const QStringList support{QStringLiteral("profile_help"), QStringLiteral("profile_terms"),
                                   QStringLiteral("profile_privacy"), QStringLiteral("profile_check_update")};
  for (int i = 0; i < column->count(); ++i) {
    QWidget* widget = column->itemAt(i)->widget();
    if (widget && support.contains(widget->objectName())) return i;
  }
  return column->count();
}
}  // namespace

ProfilePage::ProfilePage(ProfilePageParams params, ProfilePageParts parts, QWidget* parent)
    : QWidget(parent), params_(std::move(params)), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("profile_page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // 1. The scroll position, once, at the shell's offset.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("profile_scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* status = new QLabel(body);
  status->setObjectName(QStringLiteral("profile_load_error"));
  status->setWordWrap(true);
  status->hide();
  status_ = status;
  column->addWidget(status);
  if (parts_.entries) parts_.entries(column, body);
  if (parts_.openCustomerService) {
    const bool chinese = parts_.chinese && parts_.chinese();
    customerServiceRow_ = new QPushButton(QString::fromUtf8(chinese ? "客服" : "Customer Service"), body);
    customerServiceRow_->setObjectName(QStringLiteral("profile_customer_service"));
    setThemeRole(customerServiceRow_, kRoleOutlined);
    customerServiceRow_->setMinimumHeight(48);
    connect(customerServiceRow_, &QPushButton::clicked, this, [this] { parts_.openCustomerService(this); });
    customerServiceRow_->hide();
    column->insertWidget(supportRowsStart(column), customerServiceRow_);
  }
  column->addStretch();
  scroll_->setWidget(body);
  outer->addWidget(scroll_);
  const int offset = params_.initialScrollOffset;
  QTimer::singleShot(0, scroll_, [scroll = scroll_, offset] { scroll->verticalScrollBar()->setValue(offset); });
  // 2. The versions line's load, not awaited.
  if (parts_.ensureRuntimeLoaded) parts_.ensureRuntimeLoaded();
  // 3. The shell's figures.
  summary_ = params_.summary;
  planName_ = params_.planName;
  balance_ = params_.balance;
  expiryText_ = params_.expiryText;
  // 4. The load, not awaited.
  spawnDetached(load(), "profile page load");
  // 5. The airport configuration's customer-service entry.
  if (parts_.watchAirportConfig) {
    configSubscription_ = parts_.watchAirportConfig([this](bool customerService) {
      if (customerService == customerService_) return;
      customerService_ = customerService;
      redraw();
    });
  }
}

ProfilePage::~ProfilePage() {
  *life_ = false;
  configSubscription_.reset();
}

void ProfilePage::redraw() {
  auto* status = static_cast<QLabel*>(status_);
  status->setVisible(errorText_.has_value());
  status->setText(errorText_ ? QString::fromStdString(*errorText_) : QString());
  if (customerServiceRow_) customerServiceRow_->setVisible(customerService_);
  update();
}

QCoro::Task<void> ProfilePage::load() {
  auto life = life_;
  SessionDataCache& cache = *parts_.cache;
  const std::int64_t generation = cache.generation();
  const bool cachedAtStart = cache.subscriptionInfo().has_value();
  loading_ = !(params_.summary || cachedAtStart);
  errorText_.reset();
  redraw();
  if (cachedAtStart && !summary_) summary_ = cache.subscriptionInfo();
  std::exception_ptr failure;
  try {
    if (cache.isSubscriptionInfoStale() && parts_.fetchSubscriptionSummary) {
      const nlohmann::ordered_json summary = co_await parts_.fetchSubscriptionSummary();
      if (!*life) co_return;
      // Fenced by the login the load began in: a sign-out meanwhile keeps it out of the next one.
      if (cache.setSubscriptionInfo(summary, generation)) summary_ = summary;
    }
    if (!params_.summary && parts_.fetchUserInfo) {
      (void)co_await parts_.fetchUserInfo();
      if (!*life) co_return;
    }
    if (parts_.fetchDevices) {
      const auto [devices, limit] = co_await parts_.fetchDevices();
      if (!*life) co_return;
      if (cache.generation() == generation) cache.setDevices(devices, limit);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*life) co_return;
  if (failure) {
    if (parts_.debugLog) parts_.debugLog("[ProfilePage] Load error: " + kq::errorText(failure));
    if (!cachedAtStart && parts_.texts) {
      const bool chinese = parts_.chinese && parts_.chinese();
      errorText_ = formatErrorWithDiagnostic(failure, kStage, describeLoadFailure(failure, *parts_.texts),
                                             chinese ? "诊断码" : "Diagnostic code", kStage);
    }
  }
  loading_ = false;
  redraw();
}

}  // namespace kq
