#pragma once
// The Invite tab's state: the invitation statistics, the code and its registration link, loaded
// through the per-login session cache (a record at most 10 minutes old is shown without asking the
// panel), and the request for a new code where the airport's panel issues them. No widgets: the
// view listens to `onChanged`. Results that arrive after the page went are dropped. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/shop/invite_info.h"

namespace kq {

class AppLocalizations;
class SessionDataCache;

struct InvitePageParts {
  SessionDataCache* cache = nullptr;
  InviteQuery query;
  std::function<std::optional<std::string>()> inviteBaseAddress;  // the airport's "invite_domain"
  std::function<std::optional<std::string>()> panelType;          // none without a configuration
  const AppLocalizations* texts = nullptr;
  std::function<bool()> chinese;  // the diagnostic label and the unsupported note
  std::function<void(const std::string&)> debugLog;
  std::function<void(const std::string&)> showSuccess, showError, copyToClipboard;

  // Over the session cache, the action client and the airport's configuration; the notices and the
  // clipboard are the view's.
  static InvitePageParts production();
};

class InvitePage {
 public:
  explicit InvitePage(InvitePageParts parts);
  ~InvitePage();
  InvitePage(const InvitePage&) = delete;
  InvitePage& operator=(const InvitePage&) = delete;

  // The page's start: the load, not awaited.
  void start();
  // The page went: nothing is set from now on.
  void remove();

  QCoro::Task<void> loadInviteInfo();
  void applyInviteInfo(const nlohmann::ordered_json& record);
  bool supportsCodeGeneration() const;
  QCoro::Task<void> generateNewCode();
  void copyInviteCode();
  // What the share button does: the QR dialog over the link, else a copy of the code.
  enum class Share { qrDialog, copiedCode, nothing };
  Share shareInvite();
  void copyInviteLink();

  bool loading() const { return loading_; }
  bool generating() const { return generating_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  std::int64_t inviteCount() const { return inviteCount_; }
  double commission() const { return commission_; }
  const std::string& inviteCode() const { return inviteCode_; }
  const std::string& inviteLink() const { return inviteLink_; }
  // "¥" and the commission rounded to a whole number, a half upwards.
  std::string commissionText() const;

  std::function<void()> onChanged;

 private:
  void changed();
  bool shown() const { return *life_; }

  InvitePageParts parts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  bool loading_ = true;
  bool generating_ = false;
  std::optional<std::string> errorText_;
  std::int64_t inviteCount_ = 0;
  double commission_ = 0;
  std::string inviteCode_;
  std::string inviteLink_;
};

}  // namespace kq
