/*
 * Hosts one home page at a time and keeps the window's title, theme, locale and layout direction
 * in step with the settings, the airport configuration, the branding and the system brightness.
 * Settings and airport changes feed the branding, whose listener calls rebuild(), and rebuild()
 * derives everything afresh from the services. snapshot_ filters out settings notifications that
 * change nothing, and themeRevision_ shows whether the branding has already rebuilt. The listeners
 * added in the constructor are removed in the destructor, since they capture the widget.
 */
#include "client/shell/ui/root/root_app.h"

#include <QtCore/QDebug>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStackedLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/shell/ui/root/qt_theme.h"
#include "client/shell/ui/root/root_locale.h"
#include "client/ui_kit/controls/root_overlay.h"

namespace kq {

namespace {

// The values are passed by position, so they must keep the order PersonalColorTexts expects.
PersonalColorTexts personalTexts(const PersonalThemeColors& colors) {
  using S = PersonalThemeColorSlot;
  return {colors[S::primary], colors[S::lightBackground], colors[S::lightNavigation], colors[S::darkBackground],
          colors[S::darkNavigation]};
}

// Settles the prerequisites for the root app: either way the settings are read again, since the
// settings step may have loaded what was stored. The gate presents a failure.
QCoro::Task<void> followPrerequisites(QPointer<RootApp> app, SharedTask<void> prerequisites) {
  try {
    co_await prerequisites;
  } catch (...) {
    qDebug().noquote() << QString::fromStdString("[Main] Startup prerequisites failed: " +
                                                 errorText(std::current_exception()));
  }
  // The widget may be destroyed during the wait; the QPointer then reads null and nothing is
  // touched.
  if (app) app->onSettingsChanged();
}

}  // namespace

RootApp::RootApp(SharedTask<void> prerequisitesReady, RootAppServices services, QWidget* parent)
    : QWidget(parent), services_(services), themeModeNotifier_(*services.settings) {
  setObjectName(QString::fromLatin1(kRootAppName));
  setAttribute(Qt::WA_StyledBackground);
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  auto* placeholder = new QWidget(this);
  placeholder->setObjectName(QStringLiteral("auth_gate_placeholder"));
  setHome(placeholder);
  // window() is the top-level the app sits in, or the app itself when it has no parent. The
  // destructor tells the two cases apart.
  overlay_ = new RootOverlay(window());

  // Comes before the listeners and the prerequisites, because onSettingsChanged() compares against
  // it.
  snapshot_ = readSettings();
  settingsListener_ = services_.settings->addListener([this] { onSettingsChanged(); });
  // A new configuration is a change for BrandingTheme, whose listener rebuilds (title included).
  airportListener_ = services_.airport->addListener([this] { applyBranding(services_.settings->personalThemeColors()); });
  auto follow = followPrerequisites(QPointer<RootApp>(this), std::move(prerequisitesReady));
  spawnDetached(std::move(follow), "root-app.prerequisites");
  // Runs before the branding listener exists, so this first apply does not rebuild; the call at
  // the end of the constructor does.
  applyBranding(snapshot_.colors);
  brandingListener_ = services_.branding->addListener([this] {
    ++themeRevision_;
    rebuild();
  });
  brightnessListener_ = services_.brightness->addListener([this] {
    // With a fixed light or dark mode the system's brightness has no effect, so there is nothing
    // to rebuild.
    if (services_.settings->themeMode() == AppThemeMode::system) rebuild();
  });
  rebuild();
}

RootApp::~RootApp() {
  // An overlay parented to another widget would outlive the app, so it is deleted here; as a child
  // of the app it goes with it.
  if (overlay_ && overlay_->parentWidget() != this) delete overlay_;
  services_.settings->removeListener(settingsListener_);
  services_.branding->removeListener(brandingListener_);
  services_.airport->removeListener(airportListener_);
  services_.brightness->removeListener(brightnessListener_);
}

void RootApp::setHome(QWidget* home) {
  if (!home || home == home_) return;
  QWidget* previous = home_;
  stack_->addWidget(home);
  stack_->setCurrentWidget(home);
  home_ = home;
  if (previous) {
    stack_->removeWidget(previous);
    // Deleted from the event loop, since code of the old page may still be running when it asks
    // for the next one.
    previous->deleteLater();
  }
}

RootApp::Snapshot RootApp::readSettings() const {
  const SettingsService& settings = *services_.settings;
  // An unset language reads as "auto", so going from unset to a stored "auto" is no change.
  return {settings.language().value_or("auto"), settings.themeMode(), settings.personalThemeColors()};
}

void RootApp::applyBranding(const PersonalThemeColors& colors) {
  services_.branding->apply(services_.airport->current(), personalTexts(colors));
}

void RootApp::onSettingsChanged() {
  const Snapshot now = readSettings();
  if (now == snapshot_) return;
  const bool colorsChanged = now.colors != snapshot_.colors;
  snapshot_ = now;
  if (colorsChanged) {
    // If applying the colours takes the revision from 4 to 5, the listener has rebuilt, and that
    // covers a mode or language changed at the same time. If it stays at 4, those may still have
    // changed, so the rebuild below is needed.
    const int revision = themeRevision_;
    applyBranding(now.colors);
    if (themeRevision_ != revision) return;  // the theme listener rebuilt already
  }
  rebuild();
}

void RootApp::rebuild() {
  const AppThemeMode mode = services_.settings->themeMode();
  light_ = mode == AppThemeMode::light || (mode == AppThemeMode::system && services_.brightness->isLight());

  const BrandingTheme& colors = *services_.branding;
  const auto appName = colors.appName();
  title_ = appName ? QString::fromStdString(*appName) : QString::fromLatin1(kDefaultTitle);
  window()->setWindowTitle(title_);

  theme_ = buildAppTheme(colors.colorSetFor(light_), colors.gradientsFor(light_), light_,
                         colors.navigationColorFor(light_));
  applyAppTheme(theme_);

  locale_ = shownAppLocale(services_.settings->language(), platformPreferredLocales());
  const QLocale qlocale(QString::fromStdString(locale_.name()));
  // The default reaches only QLocale objects created later; the window gets its own call, which
  // passes the locale on to its children.
  QLocale::setDefault(qlocale);
  window()->setLocale(qlocale);
  const Qt::LayoutDirection direction = locale_.language == "ar" ? Qt::RightToLeft : Qt::LeftToRight;
  QGuiApplication::setLayoutDirection(direction);
  window()->setLayoutDirection(direction);
}

// The host owns the app as its parent. Without a layout the app just takes the host's present
// size.
RootApp* installRootApp(QWidget* hostWindow, SharedTask<void> prerequisitesReady) {
  auto* app = new RootApp(std::move(prerequisitesReady), RootAppServices::processWide(), hostWindow);
  if (QLayout* layout = hostWindow->layout()) {
    layout->addWidget(app);
  } else {
    app->setGeometry(hostWindow->rect());
  }
  return app;
}

}  // namespace kq
