#pragma once
// The "Subscription configuration (Bundle Runtime)" card of the policy bundle status: the active
// bundle, the local cache and its age, the last activation, an engaged kill switch, and above it a
// banner while the middleware has been unreachable for over an hour (or the runtime fell back to
// the legacy configuration). Refresh, and the banner's Retry at its worst level, read the status
// from the core again; both are disabled while a refresh runs.
#include <string>

#include <QtWidgets/QWidget>

#include "client/bundles/bundle_runtime.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace kq {

enum class MiddlewareOfflineLevel { none, info, warning, error };

class BundleStatusCard : public QWidget {
 public:
  BundleStatusCard(bool compact, bool chinese, BundleStatus status, BundleRuntime& runtime = BundleRuntime::instance(),
                   QWidget* parent = nullptr);

  static MiddlewareOfflineLevel middlewareOfflineLevel(const BundleStatus& status);
  static std::string middlewareOfflineMessage(const BundleStatus& status, bool chinese);
  // "59s", "1m", "1h", "1d": the largest whole unit.
  static std::string formatCacheAge(std::int64_t seconds);

  // The screen hands the card the status it now holds.
  void setStatus(BundleStatus status);
  // Reads the status again, unless a refresh runs; tells the user how it went.
  void refresh();

  const BundleStatus& shownStatus() const { return shown_; }
  bool refreshing() const { return refreshing_; }

 private:
  void render();
  // The two buttons follow `refreshing` in place: a refresh runs inside a click of one of them.
  void syncButtons();
  QWidget* buildBanner(MiddlewareOfflineLevel level, QWidget* parent);
  QWidget* buildSurface(QWidget* parent);

  bool compact_;
  bool chinese_;
  BundleStatus shown_;
  BundleRuntime& runtime_;
  bool refreshing_ = false;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  QToolButton* refreshButton_ = nullptr;
  QWidget* refreshProgress_ = nullptr;
  QWidget* retryButton_ = nullptr;
};

}  // namespace kq
