#pragma once
// The behaviour of the chat page: the start (the cached conversation first, then the session
// opened with a diagnostic context of the user's connection), the 3 s poll on the clock, sending
// text and images, retrying failed messages, pasting and the lifecycle pauses. The page renders
// the fields and supplies what only it can do through CsChatPage; every change it shows is
// followed by one page.rebuild().
//
// Work in flight holds the state alive (shared ownership); once the page is disposed nothing of
// a late result reaches it. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/net/app_lifecycle_source.h"
#include "client/support/cs_message.h"

namespace kq {

class CsChatService;

// What the page does for the logic.
struct CsChatPage {
  std::function<void()> rebuild;
  std::function<void()> scrollToBottom;
  // The 4 s send-failure notice with the stage "support-chat-send".
  std::function<void(std::exception_ptr)> showSendError;
  // A 4 s notice of a fixed text.
  std::function<void(std::string)> showSnack;
  std::function<std::string()> inputText;
  std::function<void()> clearInput;
  // The clipboard image's bytes, or none.
  std::function<std::optional<std::string>()> readClipboardImage;
  // The clipboard's plain text pasted into the input in place of its selection.
  std::function<void()> pasteClipboardText;
  // The chosen picture's bytes as they are on disk; none when nothing was chosen.
  std::function<QCoro::Task<std::optional<std::string>>()> pickImageFile;
  // The thumbnails' memory of the previous session dropped.
  std::function<void()> clearImageMemory;
  std::function<bool()> chineseUi;
};

// The last failed connect, as the session context reads it.
struct CsConnectFailure {
  std::optional<std::string> nodeName;
  std::optional<std::string> errorClass;
  std::optional<std::string> connectionStatus;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::chrono::system_clock::time_point> failedAt;
};

// What the start reads of the account, the device and the connection; filled by the wiring.
struct CsChatContext {
  std::function<std::int64_t()> loginGeneration;
  std::function<std::optional<std::string>()> osVersion;
  std::function<std::optional<std::string>()> networkType;
  std::function<CsConnectFailure()> lastConnectFailure;
  // The flow summaries as JSON text (at most `limit` flows).
  std::function<std::optional<std::string>(std::int64_t limit)> recentFlowsJson;
  std::string platform;
  // The shrink step (shrinkChatImage), run on a worker for pictures above 1 MiB.
  std::function<std::string(const std::string&)> shrinkImage;
};

class CsChatScreenState : public AppLifecycleObserver, public std::enable_shared_from_this<CsChatScreenState> {
 public:
  static constexpr std::size_t kMaxMessages = 200;
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr int kBannerFailures = 3;
  static constexpr std::size_t kShrinkAbove = 1048576;
  static constexpr std::size_t kMaxSendBytes = 4194304;
  static constexpr std::int64_t kRecentFlows = 50;
  static constexpr std::size_t kMaxRecentFlowsChars = 8192;
  static constexpr const char* kTooLargeText = "图片太大,压缩后仍超过 4MB";

  CsChatScreenState(CsChatService& service, Clock& clock, CsChatContext context, CsChatPage page,
                    std::optional<std::string> nodeName);
  ~CsChatScreenState() override;

  QCoro::Task<void> boot();
  QCoro::Task<void> poll();
  void startPolling();
  void stopPolling();
  QCoro::Task<void> sendText();
  QCoro::Task<void> sendImage(std::string bytes);
  QCoro::Task<void> pickImage();
  QCoro::Task<void> pasteFromClipboard();
  QCoro::Task<void> retrySend(CsMessage message);
  void onAppLifecycleChanged(AppLifecycleState state) override;
  // The page is gone: polling stops and no later result reaches it.
  void dispose();

  // Appends and keeps the last 200.
  void merge(const std::vector<CsMessage>& incoming);

  bool isClosed() const { return status_ == "resolved" || status_ == "closed"; }
  bool mounted() const { return mounted_; }
  const std::optional<std::string>& sessionUuid() const { return sessionUuid_; }
  const std::vector<CsMessage>& messages() const { return messages_; }
  std::int64_t lastSeq() const { return lastSeq_; }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& openError() const { return openError_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  int pollFailures() const { return pollFailures_; }
  bool polling() const { return pollTimer_.active(); }
  // What "cs.open" carries of the connection; public for its tests.
  nlohmann::ordered_json diagnosticContext(const CsConnectFailure& failure) const;

 private:
  bool current(std::int64_t generation) const;
  void rebuild();
  void appendFailed(CsMessage message, std::exception_ptr error);
  QCoro::Task<void> prepareAndSendImage(std::string original, const char* failureLog);

  CsChatService& service_;
  Clock& clock_;
  CsChatContext context_;
  CsChatPage page_;
  std::optional<std::string> nodeName_;
  bool mounted_ = true;
  std::optional<std::string> sessionUuid_;
  std::vector<CsMessage> messages_;
  std::int64_t lastSeq_ = 0;
  std::string status_ = "open";
  std::optional<std::string> openError_;
  bool loading_ = true;
  bool sending_ = false;
  TimerHandle pollTimer_;
  bool pollInFlight_ = false;
  int pollFailures_ = 0;
};

}  // namespace kq
