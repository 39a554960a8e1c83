#pragma once
// "Connected — manual proxy setup needed": the banner while a session runs but the system proxy
// could not be applied or verified. It names the local listeners the user can set by hand and the
// manager's reason, white on amber.
#include <optional>
#include <string>

#include "client/connection/ui/floating_banner.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

class AppLocalizations;

struct ManualProxyBannerInput {
  bool isChinese = false;
  std::optional<int> httpPort;   // while the session runs
  std::optional<int> socksPort;  // while the session runs
  std::optional<std::string> reason;
  bool operator==(const ManualProxyBannerInput&) const = default;
};

class ManualProxyBanner : public FloatingBanner {
 public:
  // The table's texts are those of the parent's locale.
  explicit ManualProxyBanner(ManualProxyBannerInput input, QWidget* parent = nullptr);

  static std::string title(const AppLocalizations& texts);
  static std::string body(const ManualProxyBannerInput& input, const AppLocalizations& texts);
  // None for an absent or empty reason.
  static std::optional<std::string> reasonLine(const ManualProxyBannerInput& input, const AppLocalizations& texts);
  // The warning colour darkened so that white reads on it in either brightness.
  static Color boxColor(const AppPalette& palette);
};

}  // namespace kq
