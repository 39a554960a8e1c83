#pragma once
// The Announcements tab: the operator's notices from the session cache and the panel, the ones not
// yet shown on this device marked "NEW" until the record of them is written. A load that a newer
// one overtook, or that ends after the page is gone, changes nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/support/notice_item.h"
#include "client/support/ui/notice_content.h"

class QFrame;
class QLabel;
class QScrollArea;

namespace kq {

class SessionDataCache;
class UrlLauncher;

// Narrower than 600 logical pixels: the pages' compact layout.
inline bool isCompactWidth(int logicalWidth) { return logicalWidth < 600; }

struct AnnouncementPageParts {
  NoticeService* notices = nullptr;
  SessionDataCache* cache = nullptr;
  UrlLauncher* launcher = nullptr;
  NoticeContent::ImageFetch fetchImage;  // unset: notices show without their pictures
};

class AnnouncementPage : public QWidget {
 public:
  static constexpr const char* kStage = "announcement-list";

  explicit AnnouncementPage(AnnouncementPageParts parts, QWidget* parent = nullptr);
  ~AnnouncementPage() override;

  // The one load of the first show, the refresh and the error and empty states' buttons.
  QCoro::Task<void> loadNotices();
  bool isNew(const NoticeItem& notice) const;

  bool loading() const { return loading_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  const std::vector<NoticeItem>& notices() const { return notices_; }
  const std::set<std::int64_t>& viewedIds() const { return viewedIds_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What changes on a card when its notice stops being new.
  struct Card {
    QFrame* frame = nullptr;
    QLabel* tile = nullptr;
    QLabel* badge = nullptr;
    int tileSide = 42;
  };
  static void styleCard(const Card& card, bool isNew);
  void rebuild();
  QWidget* buildList();
  void refreshViewed(const std::vector<NoticeItem>& list, std::int64_t generation);
  // After the frame: the new notices whose cards are in view are recorded as viewed.
  void markViewedAfterFrame();
  void markVisibleViewed();
  void restyleCards();
  void startLoad();

  AnnouncementPageParts parts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  bool loading_ = true;
  std::optional<std::string> errorText_;
  std::vector<NoticeItem> notices_;
  std::set<std::int64_t> viewedIds_;
  std::int64_t loadGeneration_ = 0;
  bool started_ = false;
  bool compact_ = false;
  bool wide_ = false;
  bool markPending_ = false;
  QWidget* content_ = nullptr;
  QScrollArea* list_ = nullptr;
  std::vector<Card> cards_;
};

}  // namespace kq
