/*
 * Asks the user to approve a sign-in and reduces the dialog's optional answer to a plain bool. The
 * token question uses the ready-made confirm dialog; the desktop one passes a builder to the
 * general dialog call, so it can add a device block to the same confirm content. Each coroutine
 * suspends until its dialog yields an answer.
 */
#include "client/account/ui/quick_login_dialogs.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

constexpr int kDeviceInfoLines = 2;

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QCoro::Task<bool> confirmTokenLoginDialog(QWidget* context) {
  QCoro::Task<std::optional<bool>> shown =
      showConfirmDialog(context, QStringLiteral("确认登录"), QStringLiteral("是否通过此链接登录当前账号？"),
                        Glyph::infoMark, QStringLiteral("确认"), QStringLiteral("取消"));
  const std::optional<bool> answer = co_await shown;
  // An empty optional, meaning no answer was given, counts as a refusal.
  co_return answer.value_or(false);
}

QCoro::Task<bool> confirmDesktopLoginDialog(QWidget* context, bool external, std::string deviceInfo) {
  const QString message =
      QString(external ? QStringLiteral("此请求来自外部链接。") : QString()) + QStringLiteral("是否允许当前已登录账号在桌面端完成登录？");
  // The lambda holds its own copies of both strings, so it does not depend on this coroutine's
  // locals.
  AppDialogBuilder builder = [message, info = q(deviceInfo)](AppDialog& dialog) -> QWidget* {
    QWidget* content = buildConfirmDialog(dialog, QStringLiteral("确认桌面端登录"), message, Glyph::infoMark,
                                          QStringLiteral("确认"), QStringLiteral("取消"), false);
    // Without device text the caption is left out too.
    if (info.isEmpty()) return content;
    auto* column = static_cast<QVBoxLayout*>(content->layout());
    // Index of the column's last item: with three items this is 2, and inserting there moves that
    // item to 3. The cast above requires the content's layout to be a QVBoxLayout.
    const int beforeButtons = column->count() - 1;
    auto* block = new QWidget(content);
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    auto* caption = new QLabel(QStringLiteral("链接提供的设备信息（未经验证）："), block);
    caption->setTextFormat(Qt::PlainText);
    // The link's text, never markup, cut to its lines whatever its length or direction.
    auto* device = new PlainTextLabel(info, kDeviceInfoLines, block);
    device->setObjectName(QStringLiteral("quick_login_device_info"));
    lines->addWidget(caption);
    lines->addWidget(device);
    column->insertWidget(beforeButtons, block);
    return content;
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context, std::move(builder));
  const std::optional<bool> answer = co_await shown;
  co_return answer.value_or(false);
}

}  // namespace kq
