/*
 * Runs one chat page from start to disposal. boot shows the cached conversation, opens the session
 * and starts the timer; after that poll is the path by which server messages enter messages_, with
 * lastSeq_ marking how far it has read. Sends do not add their message locally on success: they
 * poll for it, and only a failed send appends a local entry. sending_ admits one send at a time,
 * pollInFlight_ one poll. Results that arrive after an await are checked against mounted_, and in
 * boot also against the login generation.
 */
#include "client/support/cs_chat_screen_state.h"

#include <algorithm>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/support/cs_chat_service.h"
#include "client/support/error_diagnostic_text.h"
#include "client/telemetry/log_redactor.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The result never falls below the floor: with floor 7, seqs 5 and 9 give 9, and an empty list
// gives 7.
std::int64_t highestSeq(const std::vector<CsMessage>& messages, std::int64_t floor = 0) {
  for (const CsMessage& message : messages) floor = std::max(floor, message.seq);
  return floor;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text of whitespace alone ends here, before npos could be used as a start position.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

CsChatScreenState::CsChatScreenState(CsChatService& service, Clock& clock, CsChatContext context, CsChatPage page,
                                     std::optional<std::string> nodeName)
    : service_(service),
      clock_(clock),
      context_(std::move(context)),
      page_(std::move(page)),
      nodeName_(given(nodeName) ? std::move(nodeName) : std::nullopt) {}

CsChatScreenState::~CsChatScreenState() = default;

// Takes the generation read before an await; false once the page is disposed or another login has
// begun, so the caller must drop its result.
bool CsChatScreenState::current(std::int64_t generation) const {
  return mounted_ && context_.loginGeneration() == generation;
}

void CsChatScreenState::rebuild() {
  if (mounted_) page_.rebuild();
}

void CsChatScreenState::merge(const std::vector<CsMessage>& incoming) {
  // Nothing is checked for duplicates here, so callers must pass only messages not yet in the
  // list; poll ensures this by asking from lastSeq_. With 195 held and 10 incoming, the oldest 5
  // are dropped.
  messages_.insert(messages_.end(), incoming.begin(), incoming.end());
  if (messages_.size() > kMaxMessages) messages_.erase(messages_.begin(), messages_.end() - kMaxMessages);
}

void CsChatScreenState::dispose() {
  mounted_ = false;
  stopPolling();
}

Json CsChatScreenState::diagnosticContext(const CsConnectFailure& failure) const {
  Json context = Json::object();
  // Missing and empty values leave no key at all, so with nothing known the object stays empty and
  // boot sends no context.
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (given(value)) context[key] = *value;
  };
  // The node the page was opened with wins over the one in the failure record.
  put("node_name", nodeName_ ? nodeName_ : failure.nodeName);
  put("network_type", context_.networkType ? context_.networkType() : std::nullopt);
  // A recorded error class overrides the reported status, whatever that status says.
  put("connection_status", failure.errorClass ? std::optional<std::string>("disconnected") : failure.connectionStatus);
  // The message leaves this device: whatever it carries of secrets is redacted first.
  put("last_error_message", failure.message ? std::optional(LogRedactor::redact(*failure.message)) : std::nullopt);
  put("diagnostic_code", failure.code);
  if (failure.failedAt)
    context["failed_at"] = std::chrono::duration_cast<std::chrono::seconds>(failure.failedAt->time_since_epoch()).count();
  std::optional<std::string> flows;
  // The flows are an extra: a callback that throws costs this one key, not the whole context.
  try {
    if (context_.recentFlowsJson) flows = context_.recentFlowsJson(kRecentFlows);
  } catch (...) {
    flows.reset();
  }
  // Oversized text is left out whole, because cutting it at 8192 bytes would break the JSON.
  if (flows && flows->size() <= kMaxRecentFlowsChars) put("recent_flows", flows);
  return context;
}

QCoro::Task<void> CsChatScreenState::boot() {
  // Keeps the object alive across the awaits below. It must already be owned by a shared_ptr,
  // otherwise shared_from_this throws.
  auto self = shared_from_this();
  const std::int64_t generation = context_.loginGeneration();
  try {
    const std::optional<std::string> cachedUuid = co_await service_.lastSession();
    if (cachedUuid && current(generation) && messages_.empty()) {
      const std::vector<CsMessage> cached = co_await service_.loadCachedMessages(*cachedUuid);
      // Checked again because the account, the page or the list may have changed while the cache
      // was being read.
      if (!cached.empty() && current(generation) && messages_.empty()) {
        sessionUuid_ = cachedUuid;
        merge(cached);
        // The first poll then asks only for what came after the cached messages.
        lastSeq_ = highestSeq(cached);
        loading_ = false;
        rebuild();
        page_.scrollToBottom();
      }
    }
  } catch (...) {
    // The cached conversation is only a head start.
  }
  try {
    const CsConnectFailure failure = context_.lastConnectFailure ? context_.lastConnectFailure() : CsConnectFailure{};
    CsOpenRequest request;
    request.osVersion = context_.osVersion ? context_.osVersion() : std::nullopt;
    const Json diag = diagnosticContext(failure);
    if (!diag.empty()) request.diagContext = diag;
    request.lastErrorClass = failure.errorClass;
    request.nodeName = nodeName_ ? nodeName_ : failure.nodeName;
    request.platform = context_.platform;
    if (!current(generation)) co_return;
    const std::string uuid = co_await service_.openSession(std::move(request));
    if (!current(generation)) co_return;
    // Detached, so that storing the session id neither delays the chat nor fails the start.
    spawnDetached(service_.rememberSession(uuid), "cs remember session");
    // If the cached session is the one opened, its messages stay on screen; any other id replaces
    // the whole conversation.
    if (sessionUuid_ != uuid) {
      // Loaded before the old list is cleared, so the previous conversation stays visible during
      // the read and remains untouched if the read throws.
      const std::vector<CsMessage> loaded = co_await service_.loadCachedMessages(uuid);
      if (!current(generation)) co_return;
      sessionUuid_ = uuid;
      messages_.clear();
      merge(loaded);
      if (page_.clearImageMemory) page_.clearImageMemory();
      // Counted from 0 again: the previous session's lastSeq_ must not carry over, or
      // lower-numbered messages of this session would be skipped.
      lastSeq_ = highestSeq(loaded);
      loading_ = false;
      rebuild();
    } else if (loading_) {
      loading_ = false;
      rebuild();
    }
    // Fetches at once instead of after the first 3 s interval. A failed history request is
    // swallowed inside poll, so the timer below starts all the same.
    co_await poll();
    if (!isClosed() && mounted_) startPolling();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog("[CsChat] session open/boot failed: " + errorText(error));
    if (!current(generation)) co_return;
    loading_ = false;
    // The error text is only for an empty page; a cached conversation already shown stays, and the
    // failure is just logged.
    if (messages_.empty()) {
      const bool chinese = page_.chineseUi && page_.chineseUi();
      openError_ = formatErrorWithDiagnostic(error, "support-chat-open",
                                             chinese ? "客服暂时不可用,请稍后重试"
                                                     : "Support is temporarily unavailable. Please retry later.",
                                             chinese ? "诊断码" : "Diagnostic code", "support-chat-open");
    }
    rebuild();
  }
}

QCoro::Task<void> CsChatScreenState::poll() {
  // Two overlapping polls would ask from the same lastSeq_ and merge the same messages twice. The
  // second call returns at once and does not wait for the first.
  if (!sessionUuid_ || pollInFlight_) co_return;
  auto self = shared_from_this();
  pollInFlight_ = true;
  const std::string uuid = *sessionUuid_;
  try {
    const CsHistoryPage page = co_await service_.history(uuid, lastSeq_);
    if (mounted_) {
      // The old count is kept because a success after three or more failures must redraw to take
      // the banner away, even if nothing new arrived.
      const int previousFailures = std::exchange(pollFailures_, 0);
      if (!page.messages.empty()) {
        merge(page.messages);
        lastSeq_ = highestSeq(page.messages, lastSeq_);
        status_ = page.status;
        rebuild();
        page_.scrollToBottom();
        // Failed entries exist only on this page and are left out of the cache. What is saved is
        // the list after trimming to 200.
        std::vector<CsMessage> kept;
        std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(kept), [](const CsMessage& m) { return !m.failed; });
        spawnDetached(service_.saveMessages(uuid, std::move(kept)), "cs save messages");
      } else if (page.status != status_ || previousFailures >= kBannerFailures) {
        status_ = page.status;
        rebuild();
      }
      // A resolved or closed session gets no more messages through the timer; this fetch was its
      // last.
      if (isClosed()) stopPolling();
    }
  } catch (...) {
    // No back-off: the next tick simply tries again; the banner shows from the third failure.
    if (++pollFailures_ == kBannerFailures) rebuild();
  }
  // Reached after success and failure alike, since the handler above swallows the error; left set,
  // it would block every later poll.
  pollInFlight_ = false;
}

void CsChatScreenState::startPolling() {
  // Cancelled first, so a repeated start does not leave two timers running.
  pollTimer_.cancel();
  // A strong pointer in the callback would make the state own a timer that owns the state, and it
  // would never be freed.
  std::weak_ptr<CsChatScreenState> weak = weak_from_this();
  pollTimer_ = clock_.periodic(kPollInterval, [weak] {
    if (auto self = weak.lock()) spawnDetached(self->poll(), "cs poll");
  });
}

void CsChatScreenState::stopPolling() { pollTimer_ = TimerHandle(); }

void CsChatScreenState::onAppLifecycleChanged(AppLifecycleState state) {
  if (!mounted_) return;
  if (state == AppLifecycleState::resumed) {
    // The active check keeps a resume without a preceding pause from adding a second poll and
    // restarting the interval.
    if (!isClosed() && sessionUuid_ && !pollTimer_.active()) {
      spawnDetached(poll(), "cs poll");
      startPolling();
    }
  } else if (state == AppLifecycleState::paused || state == AppLifecycleState::hidden) {
    // Other states leave the timer as it is.
    stopPolling();
  }
}

void CsChatScreenState::appendFailed(CsMessage message, std::exception_ptr error) {
  merge({std::move(message)});
  page_.showSendError(error);
  rebuild();
  page_.scrollToBottom();
}

QCoro::Task<void> CsChatScreenState::sendText() {
  if (!sessionUuid_) co_return;
  const std::string text = trimmed(page_.inputText());
  // Whitespace-only input is refused here without clearing the field.
  if (text.empty() || sending_ || isClosed()) co_return;
  auto self = shared_from_this();
  // Set before the first await, so a second tap during the request is turned away by the check
  // above.
  sending_ = true;
  rebuild();
  try {
    co_await service_.sendText(*sessionUuid_, text);
    page_.clearInput();
    // The sent message appears through this fetch. Since poll swallows a failed history request, a
    // message that did go out is not marked as failed.
    co_await poll();
  } catch (...) {
    appLog("[CsChat] sendText failed: " + errorText(std::current_exception()));
    if (mounted_) {
      // Cleared on failure too: the text now lives in the failed entry, from which it can be
      // retried.
      page_.clearInput();
      appendFailed(CsMessage::localFailed("text", text, std::nullopt), std::current_exception());
    }
  }
  if (mounted_) {
    sending_ = false;
    rebuild();
  }
}

QCoro::Task<void> CsChatScreenState::sendImage(std::string bytes) {
  if (!sessionUuid_ || sending_ || isClosed() || bytes.empty()) co_return;
  auto self = shared_from_this();
  sending_ = true;
  rebuild();
  // sending_ is still set here; prepareAndSendImage clears it on each path where the page is still
  // mounted.
  co_await prepareAndSendImage(std::move(bytes), "[CsChat] sendImage failed: ");
}

// The preparation a first send and a retry share: the shrink above 1 MiB on a worker, the refusal
// above 4 MiB. A failed message keeps the bytes as they were handed in.
QCoro::Task<void> CsChatScreenState::prepareAndSendImage(std::string original, const char* failureLog) {
  auto self = shared_from_this();
  std::string toSend = original;
  // A picture of exactly 1048576 bytes is sent unshrunk; one byte more goes to the worker.
  if (original.size() > kShrinkAbove) {
    try {
      // The function and the bytes are copied, so the worker does not reach into this object.
      auto shrink = [fn = context_.shrinkImage, original] { return fn(original); };
      toSend = co_await runOnWorker(std::move(shrink), "kq-cs-shrink");
    } catch (...) {
      // Sent as it was handed in.
    }
  }
  if (!mounted_) co_return;
  // Measured after the shrink, so a 6 MiB picture passes if it comes out at 4194304 bytes or less.
  // A refusal shows the notice and adds no failed entry.
  if (toSend.size() > kMaxSendBytes) {
    page_.showSnack(kTooLargeText);
    sending_ = false;
    rebuild();
    co_return;
  }
  try {
    co_await service_.sendImage(*sessionUuid_, std::move(toSend));
    co_await poll();
  } catch (...) {
    appLog(failureLog + errorText(std::current_exception()));
    // Keeps the original rather than the shrunk bytes, so a retry starts from full quality.
    if (mounted_) appendFailed(CsMessage::localFailed("image", std::nullopt, original), std::current_exception());
  }
  if (mounted_) {
    sending_ = false;
    rebuild();
  }
}

QCoro::Task<void> CsChatScreenState::pickImage() {
  if (!sessionUuid_ || sending_ || isClosed()) co_return;
  auto self = shared_from_this();
  try {
    const std::optional<std::string> bytes = co_await page_.pickImageFile();
    if (!bytes) co_return;
    // sending_ is not held while the picker is open, so sendImage repeats the checks on the state
    // as it is by then.
    co_await sendImage(*bytes);
  } catch (...) {
    appLog("[CsChat] pick image failed: " + errorText(std::current_exception()));
    if (mounted_) page_.showSendError(std::current_exception());
  }
}

QCoro::Task<void> CsChatScreenState::pasteFromClipboard() {
  if (isClosed()) co_return;
  auto self = shared_from_this();
  std::optional<std::string> image;
  try {
    // A clipboard image takes precedence over text; an unreadable or empty one falls through to
    // the text paste.
    image = page_.readClipboardImage();
  } catch (...) {
    image.reset();
  }
  if (image && !image->empty()) {
    co_await sendImage(std::move(*image));
    co_return;
  }
  if (mounted_) page_.pasteClipboardText();
}

// The message is taken by value: a reference into messages_ would dangle once the entry is erased
// below.
QCoro::Task<void> CsChatScreenState::retrySend(CsMessage message) {
  if (!sessionUuid_ || sending_ || isClosed()) co_return;
  auto self = shared_from_this();
  // Found by its fields, not its position, because polls and trimming may have shifted the list
  // since the page drew it.
  const auto same = [&](const CsMessage& m) {
    return m.failed && m.created_at == message.created_at && m.content_type == message.content_type &&
           m.text == message.text && m.localImage == message.localImage;
  };
  // Removed before sending, so a success leaves no stale failed copy and another failure appends a
  // single new one at the end.
  if (auto it = std::find_if(messages_.begin(), messages_.end(), same); it != messages_.end()) messages_.erase(it);
  sending_ = true;
  rebuild();
  if (message.isImage()) {
    if (message.localImage) {
      co_await prepareAndSendImage(std::move(*message.localImage), "[CsChat] retry send failed: ");
      // No reset of sending_ here: prepareAndSendImage has already done it.
      co_return;
    }
  } else if (const std::string text = message.text.value_or(""); !text.empty()) {
    try {
      co_await service_.sendText(*sessionUuid_, text);
      co_await poll();
    } catch (...) {
      appLog("[CsChat] retry send failed: " + errorText(std::current_exception()));
      if (mounted_) appendFailed(CsMessage::localFailed(message.content_type, message.text, message.localImage),
                                 std::current_exception());
    }
  }
  if (mounted_) {
    sending_ = false;
    rebuild();
  }
}

}  // namespace kq
