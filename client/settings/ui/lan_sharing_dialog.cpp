/*
 * Edits whether the local proxy is shared with other devices, and shows the address, credentials
 * and URLs they need. showLanSharingDialog() reads what is stored into a State and opens the
 * dialog on it; from then on handlers change the State and call render(), which redraws the
 * widgets from it. The address lookup, the first reading of credentials and the save are
 * coroutines that can outlast the dialog, so after waiting they check alive_ and then open()
 * before they use members. The switch reaches the settings only through save().
 */
#include "client/settings/ui/lan_sharing_dialog.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QLocale>
#include <QtGui/QClipboard>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextDocument>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/settings_dialog_parts.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/screens/auth_form_blocks.h"

namespace kq {
namespace {

// Fewest bullets drawn for a hidden password, so that a short or empty one does not give its
// length away.
constexpr int kMinMask = 8;
constexpr int kMaxMask = 26;
// Takes the place of the host in the URLs until an address has been found.
constexpr char kAddressPlaceholder[] = "<LAN_IP>";

// The size is passed along because a string_view need not end in a null character.
QString sharingText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A URL shown whole and selectable: it has no blank to wrap at, so it wraps anywhere, and it is as
// high as its lines.
class UrlText : public QTextEdit {
 public:
  explicit UrlText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAnywhere);
    // The widget grows to the height of its text, so a scroll bar would only take width and change
    // where the lines wrap.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    document()->setDocumentMargin(0);
    setLayoutDirection(Qt::LeftToRight);  // a URL reads left to right in every language
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without this flag in the policy, layouts would not ask for the height that belongs to a
    // width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Measures on a copy, since setting the text width on the shown document would lay it out
    // again in the middle of a size query.
    const std::unique_ptr<QTextDocument> lines(document()->clone());
    // QTextDocument takes a width of -1 as no limit at all, so a very narrow widget must not lead
    // to a value below 1.
    lines->setTextWidth(std::max(1, width - 2 * frameWidth()));
    // Rounded up so that the last line is not cut: a text 30.4 pixels high gets 31.
    return static_cast<int>(std::ceil(lines->size().height())) + 2 * frameWidth();
  }
  QSize sizeHint() const override { return {QTextEdit::sizeHint().width(), heightForWidth(width())}; }
  // The small fixed width lets the layout shrink the URL, which then wraps into more lines.
  QSize minimumSizeHint() const override { return {48, heightForWidth(width())}; }
};

QFont monospaced(int pixelSize) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixelSize);
  return font;
}

// Fills in only what the caller left empty, so it can run twice on the same services: once before
// the credentials are read and again in the constructor.
LanSharingServices withDefaults(LanSharingServices services) {
  if (!services.credentials) services.credentials = &LanProxyCreds::defaultStorage();
  if (!services.clock) services.clock = &Clock::system();
  if (!services.isConnected) services.isConnected = [] { return MirdCore::instance().runningNotifier.value(); };
  // Needs the clock filled in above. The pointer is copied into the lambda, which outlives this
  // function's services.
  if (!services.lookUpAddress) services.lookUpAddress = [clock = services.clock] { return detectLanAddress(*clock); };
  return services;
}

}  // namespace

LanSharingDialog::LanSharingDialog(AppDialog& dialog, SettingsService& settings, State state,
                                   LanSharingServices services, QPointer<QWidget> page)
    : QFrame(&dialog),
      dialog_(dialog),
      settings_(settings),
      state_(std::move(state)),
      services_(withDefaults(std::move(services))),
      page_(std::move(page)) {
  const AppLocalizations& t = AppLocalizations::of(dialog.locale());
  QVBoxLayout* column = settingsDialogColumn(this, dialog, "lan_sharing_dialog");
  column->addWidget(dialogText(this, sharingText(t.lanProxyExposure()), "lan_sharing_title", kRoleDialogTitle));
  switch_ = dialogSwitchRow(this, column, sharingText(t.enableLanExposure()), sharingText(t.letOtherDevicesOnYourLan()),
                            "lan_sharing_switch");
  connect(switch_, &QCheckBox::toggled, this,
          [this](bool on) { spawnDetached(onSwitchChanged(on), "lan sharing switch"); });
  // Has to come before render(), which writes through the widget pointers set in there.
  details_ = buildDetails();
  column->addWidget(details_);
  column->addWidget(dialogNote(this, sharingText(t.settingsTakeEffectOnTheNext()), "lan_sharing_footnote"));

  const DialogActions actions =
      dialogActions(this, sharingText(t.cancelButton2()), "lan_sharing_cancel", sharingText(t.save()), "lan_sharing_save");
  connect(actions.cancel, &QPushButton::clicked, this, [this] { dialog_.closeWith(false); });
  save_ = actions.confirm;
  connect(save_, &QPushButton::clicked, this, [this] {
    // save() sets the flag before its first wait, so a second click cannot start another write
    // beside the first.
    if (!state_.saving) spawnDetached(save(), "lan sharing save");
  });
  render();
}

// Coroutines still waiting hold their own share of this flag and read false from it once the
// dialog is gone.
LanSharingDialog::~LanSharingDialog() { *alive_ = false; }

// Builds the block once with its values empty; render() fills them in and shows or hides the block
// with the switch.
QWidget* LanSharingDialog::buildDetails() {
  const AppLocalizations& t = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  auto* details = new QWidget(this);
  details->setObjectName(QStringLiteral("lan_sharing_details"));
  auto* column = new QVBoxLayout(details);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* warning = new QFrame(details);
  warning->setObjectName(QStringLiteral("lan_sharing_warning"));
  // The selector names this one frame. A rule without it would also draw the border around the
  // label inside.
  warning->setStyleSheet(QStringLiteral("#lan_sharing_warning { background-color: %1; border: 1px solid %2; "
                                        "border-radius: 12px; }")
                             .arg(cssColor(palette.warning, 0.10), cssColor(palette.warning, 0.35)));
  auto* warningColumn = new QVBoxLayout(warning);
  warningColumn->setContentsMargins(12, 10, 12, 10);
  warningColumn->addWidget(dialogText(warning, sharingText(t.whenEnabledAnyDeviceOnYour()), "lan_sharing_warning_text"));
  column->addWidget(warning);

  QHBoxLayout* addressLine = valueRow(details, column, sharingText(t.lanAddress()), address_, "lan_sharing_address");
  copyAddress_ = copyButton(details, "lan_sharing_address_copy", [this] { return state_.lanAddress.value_or(""); });
  addressLine->addWidget(copyAddress_);

  QHBoxLayout* userLine = valueRow(details, column, sharingText(t.username()), user_, "lan_sharing_user");
  copyUser_ = copyButton(details, "lan_sharing_user_copy", [this] { return state_.user; });
  userLine->addWidget(copyUser_);

  QHBoxLayout* passwordLine = valueRow(details, column, sharingText(t.password()), password_, "lan_sharing_password");
  // Copies the real password even while the row shows bullets.
  copyPassword_ = copyButton(details, "lan_sharing_password_copy", [this] { return state_.pass; });
  passwordLine->addWidget(copyPassword_);
  visibility_ = new QToolButton(details);
  visibility_->setObjectName(QStringLiteral("lan_sharing_password_visibility"));
  visibility_->setAutoRaise(true);
  visibility_->setCursor(Qt::PointingHandCursor);
  connect(visibility_, &QToolButton::clicked, this, [this] {
    state_.passwordShown = !state_.passwordShown;
    render();
  });
  passwordLine->addWidget(visibility_);
  regenerate_ = new QToolButton(details);
  regenerate_->setObjectName(QStringLiteral("lan_sharing_regenerate"));
  regenerate_->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.textSecondary), 20));
  regenerate_->setToolTip(sharingText(t.regeneratePassword()));
  regenerate_->setAccessibleName(regenerate_->toolTip());
  regenerate_->setAutoRaise(true);
  regenerate_->setCursor(Qt::PointingHandCursor);
  connect(regenerate_, &QToolButton::clicked, this, [this] {
    // A random generator that fails reaches the error handler rather than unwinding through Qt.
    spawnDetached([](LanSharingDialog* self) -> QCoro::Task<void> {
      self->regeneratePassword();
      co_return;
    }(this), "lan password regenerate");
  });
  passwordLine->addWidget(regenerate_);

  auto* urlWarning = dialogText(details, sharingText(t.urlsBelowContainPlaintextPasswordsShare()), "lan_sharing_url_warning");
  urlWarning->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(palette.warning)));
  column->addSpacing(4);
  column->addWidget(urlWarning);
  column->addWidget(
      dialogText(details, sharingText(t.connectionUrlContainsPasswordShareVia()), "lan_sharing_url_caption", kRoleFieldLabel));
  // The copied URL carries the real password, whatever the row shows at the time.
  socksUrl_ = urlRow(details, column, QStringLiteral("SOCKS5"), "lan_sharing_socks_url",
                     [this] { return url("socks5", state_.socksPort, state_.pass); });
  httpUrl_ = urlRow(details, column, QStringLiteral("HTTP"), "lan_sharing_http_url",
                    [this] { return url("http", state_.httpPort, state_.pass); });
  return details;
}

// Hands the new label back through value, and returns the line so that the caller can append its
// buttons after the text. The caption is named after the key: lan_sharing_user gives
// lan_sharing_user_label.
QHBoxLayout* LanSharingDialog::valueRow(QWidget* parent, QVBoxLayout* column, const QString& caption, QLabel*& value,
                                        const char* key) {
  const std::string base(key);
  column->addWidget(dialogText(parent, caption, (base + "_label").c_str(), kRoleFieldLabel));
  auto* line = new QHBoxLayout();
  line->setSpacing(4);
  value = dialogText(parent, {}, key, kRoleDialogContent);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(value, 1);
  column->addLayout(line);
  return line;
}

QTextEdit* LanSharingDialog::urlRow(QWidget* parent, QVBoxLayout* column, const QString& badge, const char* key,
                                    std::function<std::string()> copied) {
  const AppPalette palette = AppPalette::of();
  const std::string base(key);
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  auto* tag = new QLabel(badge, parent);
  tag->setObjectName(QString::fromStdString(base + "_badge"));
  tag->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 6px; padding: 2px 6px; "
                                    "font-size: 11px; font-weight: 600; }")
                         .arg(cssColor(palette.accent, 0.14), cssColor(palette.accent)));
  // Keeps the badge beside the first line when the URL wraps into several.
  line->addWidget(tag, 0, Qt::AlignTop);
  auto* text = new UrlText(parent);
  text->setObjectName(QString::fromLatin1(key));
  text->setAccessibleName(badge);
  text->setFont(monospaced(12));
  text->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0; color: %1; }")
                          .arg(cssColor(palette.textPrimary)));
  line->addWidget(text, 1);
  line->addWidget(copyButton(parent, (base + "_copy").c_str(), std::move(copied)), 0, Qt::AlignTop);
  column->addLayout(line);
  return text;
}

// Takes a function instead of a string, so a click copies what the State holds at that moment,
// such as a password regenerated after the button was built.
QToolButton* LanSharingDialog::copyButton(QWidget* parent, const char* key, std::function<std::string()> text) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(key));
  button->setIcon(glyphIcon(Glyph::copy, toQColor(AppPalette::of().textSecondary), 18));
  button->setToolTip(sharingText(pickZhOrEn(this, "复制", "Copy")));
  button->setAccessibleName(button->toolTip());
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  // The notice appears over the page, not over the dialog.
  connect(button, &QToolButton::clicked, this,
          [this, text = std::move(text)] { copyToClipboardWithNotice(page_, text(), *services_.clock); });
  return button;
}

void LanSharingDialog::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // A widget can be shown more than once, for example after its window was minimized; the flag
  // keeps it to one lookup. The lookup waits for the first showing because its result is dropped
  // while the dialog is not visible.
  if (state_.addressLookupStarted) return;
  state_.addressLookupStarted = true;
  spawnDetached(lookUpAddress(), "lan address lookup");
}

bool LanSharingDialog::open() const { return dialog_.isVisible(); }

QCoro::Task<void> LanSharingDialog::lookUpAddress() {
  const std::shared_ptr<bool> alive = alive_;
  // The function is copied into the coroutine because it may itself be a coroutine lambda, whose
  // captures must survive the wait even if the dialog and services_ do not.
  const auto lookUp = services_.lookUpAddress;
  QCoro::Task<std::optional<std::string>> finding = lookUp();
  std::optional<std::string> address = co_await std::move(finding);
  // When no address is found, the row keeps its hint and the URLs keep the placeholder.
  if (!*alive || !open() || !address) co_return;
  state_.lanAddress = std::move(address);
  render();
}

QCoro::Task<void> LanSharingDialog::onSwitchChanged(bool value) {
  // Switching off, or on with a password at hand, needs no reading. Only switching on without a
  // password goes on to fetch or make credentials.
  if (!value || !state_.pass.empty()) {
    state_.enabled = value;
    render();
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  LanProxyCreds::Storage& storage = *services_.credentials;
  // enabled is still false here, so render() sets the box back to off and locks it until the
  // credentials have arrived.
  state_.switching = true;
  render();
  std::exception_ptr failure;
  LanProxyCreds creds;
  try {
    QCoro::Task<LanProxyCreds> reading = LanProxyCreds::readOrDefault(storage);
    creds = co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag is tested first because open() reads a member, which is not allowed once the dialog
  // is destroyed.
  if (!*alive || !open()) co_return;
  state_.switching = false;
  // The box stays off but can be used again for another try, and the rethrown error goes on to the
  // error handler.
  if (failure) {
    render();
    std::rethrow_exception(failure);
  }
  state_.enabled = value;
  state_.user = std::move(creds.user);
  state_.pass = std::move(creds.pass);
  // Makes save() write these credentials together with the switch.
  state_.credsChanged = true;
  render();
}

void LanSharingDialog::regeneratePassword() {
  // Generated before the State is touched, so a generator that throws leaves the old pair whole.
  // The user name is replaced along with the password.
  const LanProxyCreds fresh = LanProxyCreds::generateDefault();
  state_.user = fresh.user;
  state_.pass = fresh.pass;
  state_.credsChanged = true;
  render();
}

QCoro::Task<void> LanSharingDialog::save() {
  const std::shared_ptr<bool> alive = alive_;
  // Both references are taken before the first wait, so that the writes can run to their end
  // without reading members of a dialog that may be gone.
  LanProxyCreds::Storage& storage = *services_.credentials;
  SettingsService& settings = settings_;
  state_.saving = true;
  render();
  // The user can still press regenerate while the writes run. The copy makes both writes and the
  // closing message speak of the same values.
  const State wanted = state_;
  bool failed = false;
  try {
    // Credentials go first: if writing them fails, sharing is not switched on without them. If
    // only the switch fails, credsChanged is still set and the next try writes both again.
    if (wanted.credsChanged) {
      QCoro::Task<void> writing = LanProxyCreds::write(wanted.user, wanted.pass, storage);
      co_await std::move(writing);
    }
    co_await settings.setLanProxyEnabled(wanted.enabled);
  } catch (...) {
    failed = true;
  }
  if (!*alive || !open()) co_return;
  // Copied to a local because the dialog, and page_ with it, may be destroyed after closeWith().
  const QPointer<QWidget> page = page_;
  Clock& clock = *services_.clock;
  if (failed) {
    // The dialog stays open with its values and the save button works again, so the user can
    // retry.
    state_.saving = false;
    render();
    if (page) showErrorWithDiagnosticCode(page, saveFailedText(page), clock);
    co_return;
  }
  // Asked before closing, while services_ can still be read. Changing just the switch gives the
  // plain message, even when connected.
  const bool reconnectFirst = wanted.credsChanged && services_.isConnected();
  dialog_.closeWith(true);
  if (!page) co_return;
  const AppLocalizations& t = AppLocalizations::of(page->locale());
  const std::string_view saved =
      reconnectFirst ? t.savedYouReCurrentlyConnectedReconnect() : t.lanProxySettingsSaved();
  showSuccessSnackBar(page, std::string(saved), clock);
}

// The password is a parameter because render() passes the masked one and the copy buttons the real
// one. User name, address and port come from the State.
std::string LanSharingDialog::url(const char* scheme, int port, const std::string& password) const {
  return std::string(scheme) + "://" + state_.user + ":" + password + "@" +
         state_.lanAddress.value_or(kAddressPlaceholder) + ":" + std::to_string(port);
}

std::string LanSharingDialog::maskedPassword() const {
  const int length = static_cast<int>(QString::fromStdString(state_.pass).size());
  // A password of 5 characters shows 8 bullets, one of 16 shows 16 and one of 40 shows 26. The
  // length is counted on the QString, so a character of several UTF-8 bytes does not count once
  // per byte.
  return QString(std::clamp(length, kMinMask, kMaxMask), QChar(0x2022)).toStdString();
}

void LanSharingDialog::render() {
  const AppLocalizations& t = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  {
    // Without the blocker, setChecked() would emit toggled and start onSwitchChanged() from inside
    // a redraw.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(state_.enabled);
  }
  switch_->setEnabled(!state_.switching);
  details_->setVisible(state_.enabled);

  const QFont mono = monospaced(13);
  address_->setText(state_.lanAddress ? QString::fromStdString(*state_.lanAddress)
                                      : sharingText(t.notDetectedRunIpconfigIfconfigIn()));
  // The fixed-width font is for a real address; the hint is a sentence and keeps the normal one.
  address_->setFont(state_.lanAddress ? mono : font());
  copyAddress_->setVisible(state_.lanAddress.has_value());
  user_->setText(QString::fromStdString(state_.user));
  user_->setFont(mono);
  // The password stays hidden until asked for, in its row and in the URLs alike.
  const std::string shownPassword = state_.passwordShown ? state_.pass : maskedPassword();
  password_->setText(QString::fromStdString(shownPassword));
  password_->setFont(mono);
  visibility_->setIcon(QIcon(authIconPixmap(state_.passwordShown ? AuthIcon::shown : AuthIcon::hidden,
                                            toQColor(palette.textSecondary), 20, devicePixelRatioF())));
  visibility_->setToolTip(state_.passwordShown ? QStringLiteral("hide") : QStringLiteral("show"));
  visibility_->setAccessibleName(visibility_->toolTip());
  socksUrl_->setPlainText(QString::fromStdString(url("socks5", state_.socksPort, shownPassword)));
  httpUrl_->setPlainText(QString::fromStdString(url("http", state_.httpPort, shownPassword)));
  save_->setEnabled(!state_.saving);
  // Comes last, since the details, the address and the wrapped URLs above all affect the height.
  fitDialogHeight(this);
}

QCoro::Task<bool> showLanSharingDialog(QWidget* context, SettingsService& settings, LanSharingServices services) {
  // The credentials storage is needed here already, before there is a dialog.
  services = withDefaults(std::move(services));
  // The page can be destroyed during the waits below; the pointer then turns null and the function
  // answers false.
  const QPointer<QWidget> page = context;
  LanSharingDialog::State state;
  state.enabled = settings.lanProxyEnabled();
  // Nothing is caught here, so a failed read reaches the caller and no dialog opens.
  QCoro::Task<std::optional<LanProxyCreds>> reading = LanProxyCreds::read(*services.credentials);
  if (const std::optional<LanProxyCreds> stored = co_await std::move(reading)) {
    state.user = stored->user;
    state.pass = stored->pass;
  }
  if (!page) co_return false;
  // Sharing can be stored as on without a password. The switch then starts in the on position and
  // no toggle would fetch credentials, so it is done here and marked for saving.
  if (state.enabled && state.pass.empty()) {
    QCoro::Task<LanProxyCreds> making = LanProxyCreds::readOrDefault(*services.credentials);
    const LanProxyCreds creds = co_await std::move(making);
    if (!page) co_return false;
    state.user = creds.user;
    state.pass = creds.pass;
    state.credsChanged = true;
  }
  state.socksPort = settings.localSocksPort();
  state.httpPort = settings.localHttpPort();
  // State and services are copied into the builder, but settings is held by reference and must
  // outlive the dialog.
  AppDialogBuilder builder = [&settings, state, services, page](AppDialog& dialog) -> QWidget* {
    return new LanSharingDialog(dialog, settings, state, services, page);
  };
  QCoro::Task<bool> shown = showSettingsDialog(page, std::move(builder));
  co_return co_await std::move(shown);
}

void copyToClipboardWithNotice(QWidget* context, const std::string& text, Clock& clock) {
  const std::string copied = trimmed(text);
  // Text that is empty or all blanks leaves the clipboard as it was and shows no notice.
  if (copied.empty()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(copied));
  // A page that is gone costs only the notice; the text has been copied by then.
  if (!context) return;
  showSuccessSnackBar(context, std::string(AppLocalizations::of(context->locale()).copiedToClipboard()), clock);
}

}  // namespace kq
