/*
 * Settles in one constructor how the rule subscription row looks and whether it can be opened, and
 * leaves the rest to its base class.
 */
#include "client/settings/ui/routing_rules_entry.h"

#include <QtCore/QLocale>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/ui_language.h"

namespace kq {

// The hint depends on supported alone, while the chevron also needs open: supported without open
// keeps the usual hint beside an information mark. The parent supplies the locale and must not be
// null.
RoutingRulesEntry::RoutingRulesEntry(bool supported, std::function<void()> open, QWidget* parent)
    : SettingsNavigationRow(
          QStringLiteral("settings_rule_subscription"), Glyph::rules,
          supported ? open : std::function<void()>(),
          supported ? qs(AppLocalizations::of(parent->locale()).addCustomRoutingRulesViaUrl())
                    : qs(pickZhOrEn(parent, "当前机场暂不支持", "Not supported by this airport")),
          qs(AppLocalizations::of(parent->locale()).routingRules()), parent,
          Look{supported && open ? Glyph::chevron : Glyph::infoMark, kUnavailableOpacity}) {
  // The title alone is spoken.
  setAccessibleName(title());
}

}  // namespace kq
