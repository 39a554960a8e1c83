/*
 * Builds a floating banner with a warning icon beside a title, a body and, when there is one, a
 * reason. The static functions work out the texts and the box colour from their arguments alone,
 * and the constructor puts the results into labels in the row that FloatingBanner provides. The
 * input is read only during construction, so new ports or another reason need a new banner.
 */
#include "client/connection/ui/manual_proxy_banner.h"

#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

// The key becomes the object name, and the constructor's style sheet selects by it; a key without
// a rule there gets no colour or size of its own. The parent owns the label.
QLabel* textLabel(QWidget* parent, const char* key, const std::string& text) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setTextFormat(Qt::PlainText);  // the reason is the core's or the platform's text
  label->setWordWrap(true);
  // A long unbroken reason must not widen the banner past the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

QString bannerCss(Color color) { return QString::fromStdString(color.hex()); }

}  // namespace

std::string ManualProxyBanner::title(const AppLocalizations& texts) {
  return std::string(texts.connectedManualProxySetupNeeded());
}

// The HTTP port decides first: without it the text names no port, even if a SOCKS port is set.
// With both, the localized text takes the two numbers; with HTTP alone the number is appended, so
// 8080 ends the text in ":8080". The two-port text takes its language from texts and the others
// from isChinese, so callers must keep the two in agreement.
std::string ManualProxyBanner::body(const ManualProxyBannerInput& input, const AppLocalizations& texts) {
  if (!input.httpPort) {
    return input.isChinese ? "系统代理未生效或暂时无法确认，现有连接已保留。请检查浏览器/应用代理设置"
                           : "System proxy is inactive or could not be verified. Existing connections are retained. "
                             "Please check your app proxy settings.";
  }
  if (input.socksPort) return texts.systemProxyIsInactiveOrCould(*input.httpPort, *input.socksPort);
  return (input.isChinese ? std::string("系统代理未生效或暂时无法确认，现有连接已保留。请手动设置代理：HTTP 127.0.0.1:")
                          : std::string("System proxy is inactive or could not be verified. Connections are retained. "
                                        "Set your app proxy manually: HTTP 127.0.0.1:")) +
         std::to_string(*input.httpPort);
}

std::optional<std::string> ManualProxyBanner::reasonLine(const ManualProxyBannerInput& input,
                                                         const AppLocalizations& texts) {
  // A missing reason and an empty one count the same, so the constructor adds neither an empty
  // label nor the gap above it.
  if (!input.reason || input.reason->empty()) return std::nullopt;
  return texts.reason(*input.reason);
}

Color ManualProxyBanner::boxColor(const AppPalette& palette) { return mix(palette.warning, kBlack, 0.4); }

// These arguments are evaluated before the base class exists, which works because boxColor is
// static and bannerCss is a free function. The selectors begin with the name passed as the first
// argument, so the two must change together.
ManualProxyBanner::ManualProxyBanner(ManualProxyBannerInput input, QWidget* parent)
    : FloatingBanner("manual_proxy_banner", boxColor(AppPalette::of()), QMargins(16, 12, 16, 12),
                     QStringLiteral("#manual_proxy_banner QLabel { background: transparent; }\n"
                                    "#manual_proxy_banner_title { color: %1; font-size: 14px; font-weight: 700; }\n"
                                    "#manual_proxy_banner_body { color: %2; font-size: 12px; }\n"
                                    "#manual_proxy_banner_reason { color: %2; font-size: 11px; }\n")
                         .arg(bannerCss(kWhite), bannerCss(colorWithOpacity(kWhite, 0.7))),
                     parent) {
  // Uses the parent's language when there is a parent, otherwise the widget's own locale.
  const AppLocalizations& texts = AppLocalizations::of(parent ? parent->locale() : locale());
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("manual_proxy_banner_icon"));
  // The pixel ratio is passed along so that the glyph can be drawn for scaled displays; the label
  // is fixed to the same 22 px.
  icon->setPixmap(glyphPixmap(Glyph::warningMark, toQColor(kWhite), 22, devicePixelRatioF()));
  icon->setFixedSize(22, 22);
  row()->addWidget(icon, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  column->addWidget(textLabel(this, "manual_proxy_banner_title", title(texts)));
  column->addWidget(textLabel(this, "manual_proxy_banner_body", body(input, texts)));
  if (const std::optional<std::string> reason = reasonLine(input, texts)) {
    column->addSpacing(2);
    column->addWidget(textLabel(this, "manual_proxy_banner_reason", *reason));
  }
  // The labels ignore their width hints and so claim no width themselves; the stretch of 1 gives
  // their column all that the icon leaves.
  row()->addLayout(column, 1);
}

}  // namespace kq
