// The texts under the shell's connection status in English (with and without a table) and Chinese,
// and the presentation a pending-cleanup change asks for.
#include "client/connection/connection_status_texts.h"

#include <functional>

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

// Each row is one method call with the exact text it must give in English and in Chinese. Rows for
// texts with arguments fix the arguments inside the lambda, so the loop can treat every row alike.
TEST(ConnectionStatusTexts, EveryPresentationInBothLanguages) {
  const AppLocalizationsEn en;
  const AppLocalizationsZh zh;
  struct Case {
    const char* moment;
    // The generic lambdas receive a const object through this signature, so a text method must be
    // const to be listed here.
    std::function<std::string(const ConnectionStatusTexts&)> text;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {"connect starts", [](auto& t) { return t.connecting(); }, "Connecting...", "连接中..."},
      {"node named", [](auto& t) { return t.connectingTo("香港 01"); }, "Connecting... 香港 01...", "连接中... 香港 01..."},
      {"ports held", [](auto& t) { return t.waitingForPorts({21080, 21081}); },
       "Waiting for local proxy port 21080, 21081 to be released…", "正在等待本地代理端口 21080, 21081 释放…"},
      {"driver missing", [](auto& t) { return t.installingNetworkDriver(); }, "Installing network driver, please wait…",
       "正在安装网络驱动，请稍候…"},
      {"connected, global", [](auto& t) { return t.connectedTo("hk-1", RouteMode::global); }, "Connected hk-1 (Global)",
       "已连接 hk-1 (Global)"},
      {"connected, rule", [](auto& t) { return t.connectedTo("hk-1", RouteMode::rule); }, "Connected hk-1 (Rule)",
       "已连接 hk-1 (Rule)"},
      {"cleanup or disconnect", [](auto& t) { return t.disconnecting(); }, "Disconnect...", "断开..."},
      {"disconnected", [](auto& t) { return t.disconnected(); }, "Disconnected", "未连接"},
      {"switch superseded", [](auto& t) { return t.switchSuperseded(); },
       "This switch was superseded; the previous node remains connected.", "该切换已被更新的请求取代，原节点保持连接。"},
      {"switch preflight", [](auto& t) { return t.switchPreflightFailed(); },
       "The new node failed preflight; the previous node remains connected.", "新节点预检失败，原节点保持连接。"},
      {"expired", [](auto& t) { return t.subscriptionExpired(); },
       "Your subscription has expired. Renew it to restore server access.", "套餐已过期，请续费后重新获取节点权限"},
      {"traffic", [](auto& t) { return t.trafficExhausted(); },
       "Your traffic allowance has been used up. Renew or add traffic to reconnect.",
       "套餐流量已用完，请续费或补充流量后重新连接"},
      {"no nodes", [](auto& t) { return t.noServers(); }, "No servers available", "无可用服务器"},
  };
  // The null table and the English table are held to the same string, which keeps the fallback
  // literals in the code from drifting away from the table's wording. Editing one of them alone
  // fails the row, and the moment printed with the failure names it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text(ConnectionStatusTexts(nullptr)), c.english) << c.moment;
    EXPECT_EQ(c.text(ConnectionStatusTexts(&en)), c.english) << c.moment;
    EXPECT_EQ(c.text(ConnectionStatusTexts(&zh)), c.chinese) << c.moment;
  }
  // Having no table must count as not Chinese, since the literal-only texts rely on that for their
  // English form.
  EXPECT_FALSE(ConnectionStatusTexts(nullptr).chinese());
  EXPECT_TRUE(ConnectionStatusTexts(&zh).chinese());
}

// The rows with a pending cleanup vary the shown status to show that it does not matter then:
// connected and error both give presentDisconnecting. Without a cleanup, completeDisconnect needs
// both an idle connect and the disconnecting status; changing either one gives hold.
TEST(CleanupPendingUiAction, FollowsTheCleanupTheConnectAndTheShownStatus) {
  using A = CleanupPendingUiAction;
  const struct {
    bool pending, connecting;
    ShellStatus status;
    A action;
  } cases[] = {
      {true, true, ShellStatus::connecting, A::presentReconnecting},
      {true, false, ShellStatus::connected, A::presentDisconnecting},
      {true, false, ShellStatus::error, A::presentDisconnecting},
      {false, false, ShellStatus::disconnecting, A::completeDisconnect},
      {false, true, ShellStatus::disconnecting, A::hold},  // the connect decides
      {false, false, ShellStatus::connected, A::hold},
      {false, false, ShellStatus::disconnected, A::hold},
  };
  for (const auto& c : cases) {
    // The failure text runs the row's two flags and its status together without separators, which
    // is enough to find the row in the table above.
    EXPECT_EQ(cleanupPendingUiAction(c.pending, c.connecting, c.status), c.action)
        << c.pending << c.connecting << enumName(c.status);
  }
}

}  // namespace
}  // namespace kq
