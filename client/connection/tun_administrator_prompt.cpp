/*
 * Supplies the fixed wording of the administrator prompt, in one of two languages chosen by the
 * flag.
 */
#include "client/connection/tun_administrator_prompt.h"

namespace kq {

// Each message quotes its own confirm label, so a change to one needs the same change in the
// other.
TunAdministratorPrompt tunAdministratorPrompt(bool chinese) {
  if (chinese) {
    return {"需要管理员权限",
            "TUN 模式需要安装虚拟网卡驱动,Windows 要求管理员权限。点击\"以管理员身份重启\"将弹出系统 UAC "
            "提示;若选择取消,可在设置中切换为系统代理模式。",
            "以管理员身份重启", "取消"};
  }
  return {"Administrator required",
          "TUN mode installs a virtual network adapter and needs admin privileges on Windows. Choose \"Restart as "
          "Admin\" to trigger the system UAC prompt, or cancel and switch to System Proxy mode in Settings.",
          "Restart as Admin", "Cancel"};
}

}  // namespace kq
