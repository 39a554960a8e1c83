#pragma once
// The customer-service chat page, standalone (its own header, pushed from the profile) or embedded
// in the root shell's sub-page (no header; the status banners in its body). A view over
// CsChatScreenState: loading, the open failure, the welcome, the conversation with its failed
// messages and their retry, the closed session, the unstable-connection banner, image thumbnails
// with their placeholders and the full-size dialog. It owns the thumbnails' memory: at most 20
// downloaded images, a failed download never asked again while the page lives.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "client/foundation/async/clock.h"
#include "client/support/cs_chat_screen_state.h"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kq {

class CsChatService;

class CsChatScreen : public QWidget {
 public:
  static constexpr std::size_t kMaxCachedImages = 20;

  struct Options {
    bool embedded = false;
    std::optional<std::string> nodeName;
    std::function<void()> onBack;  // standalone: closes the page
  };

  CsChatScreen(CsChatService& service, CsChatContext context, Options options, QWidget* parent = nullptr,
               Clock& clock = Clock::system());
  ~CsChatScreen() override;

  CsChatScreenState& state() { return *state_; }
  // Starts the boot; the page shows its loading state until then.
  void start();
  // The full-size dialog of the bytes (modal; closed by a tap anywhere).
  void showFullImage(const std::string& bytes);
  const std::vector<std::int64_t>& imageCacheOrder() const { return imageOrder_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void rebuildHeaderAndBanners();
  void rebuildConversation();
  QWidget* messageRow(const CsMessage& message);
  QWidget* imageView(const CsMessage& message);
  void fillImageView(QWidget* holder, const CsMessage& message);
  void thumbnailSettled(std::int64_t seq);
  void loadThumbnail(std::int64_t seq);
  QCoro::Task<void> loadThumbnailBatch();
  QCoro::Task<void> downloadThumbnail(std::string uuid, std::int64_t seq, qreal ratio);
  void clearImageMemory();
  void updateControls();
  std::optional<std::string> readClipboardImage() const;
  void pasteClipboardText();
  QString text(const char* zh, const char* en) const;

  Options options_;
  Clock& clock_;
  std::shared_ptr<CsChatScreenState> state_;
  CsChatService& service_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  QLabel* subtitle_ = nullptr;
  QLabel* statusBanner_ = nullptr;
  QLabel* unstableBanner_ = nullptr;
  QLabel* openError_ = nullptr;
  QWidget* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QWidget* placeholder_ = nullptr;
  QWidget* inputBar_ = nullptr;
  QToolButton* imageButton_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QToolButton* sendButton_ = nullptr;
  std::vector<CsMessage> shown_;  // the messages the list's rows show, in order

  // The picture's bytes (for the full view) with its thumbnail, decoded on a worker.
  struct CachedImage {
    std::string bytes;
    QImage thumbnail;
  };
  std::map<std::int64_t, CachedImage> imageCache_;
  std::vector<std::int64_t> thumbnailBatch_;  // asked for in this turn, read from the cache together
  void storeThumbnail(std::int64_t seq, std::optional<CachedImage> loaded);
  std::vector<std::int64_t> imageOrder_;
  std::set<std::int64_t> imagesLoading_;
  std::set<std::int64_t> imagesFailed_;
  std::map<std::int64_t, std::vector<QPointer<QWidget>>> imageHolders_;  // rows waiting for or showing a seq
};

}  // namespace kq
