// Linked only into the application library of the process tests that watch the screen: when
// KQ_TEST_SCREEN_PROBE is set, watches what the program shows and prints one "[ScreenProbe] " line
// to standard output each time something the test acts on or checks changes, with the global
// pixels where it is to click:
//   "sign-in shown email=x,y password=x,y submit=x,y qr=x,y" (the form settled, "qr=none" without
//   the QR button), "qr shown box=x,y,w,h" (the QR code drawn with its validity line), "dialog
//   shown title=... info=... confirm=x,y" (a confirmation dialog settled on an exposed window),
//   "shell shown", "notice: ...", "qr error: ...", "sign-in error: ...", "start-up issue shown",
//   "node rates node_card_1=<rate line> ..." (each card of the open node picker with the live rate
//   line its model gives it, "-" for none), "core running=yes|no" (the native core's own state,
//   once the app has loaded it), "session mode=<tunnel mode>" (the connection's record of the
//   session it runs, "session gone" once none runs), and "... gone" once a shown screen, code,
//   dialog or picker has left. Line breaks of shown texts print as " | ". It never acts itself
//   (the test ends the program), except that it puts the picture KQ_TEST_SCREEN_PROBE_CLIPBOARD_IMAGE
//   names on the clipboard once the program runs, for a paste the test types.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QWidget>

#include "client/connection/mird_core.h"
#include "client/connection/ui/node_list_model.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/enums/enum_names.h"
#include "tools/test_support/sign_in_form.h"

namespace {

using kq::test::visibleAnywhere;
using kq::test::visibleChild;

constexpr int kStepMs = 100;
// A placement counts once it has held for this many steps: windows map, lay out and fade in.
constexpr int kSteadySteps = 5;

void say(const std::string& line) {
  std::printf("[ScreenProbe] %s\n", line.c_str());
  std::fflush(stdout);
}

std::string oneLine(const QString& text) {
  QString line = text;
  // A fitted label writes its own breaks where it cut a line: they are not part of the text.
  line.remove(QChar::LineSeparator);
  line.replace(QLatin1Char('\n'), QStringLiteral(" | "));
  return line.trimmed().toStdString();
}

std::string labelText(QWidget* parent, const QString& name) {
  const auto* label = parent ? qobject_cast<QLabel*>(visibleChild(parent, name)) : nullptr;
  return label ? oneLine(label->text()) : std::string();
}

bool exposed(const QWidget* w) {
  const QWindow* window = w->window()->windowHandle();
  return window && window->isExposed();
}

// One thing watched: its line while it is there ("" while not), printed once it has held for
// `steadySteps` steps and differs from the last line printed; `gone` (when set) once it has left.
struct Watch {
  std::function<std::string()> line;
  const char* gone;
  kq::test::SteadyPlacement steady;
  std::string printed;

  void step() {
    const std::optional<std::string> settled = steady.poll(line());
    if (!settled || *settled == printed) return;
    if (!settled->empty()) {
      say(*settled);
    } else if (gone) {
      say(gone);
    }
    printed = *settled;
  }
};

std::string signInLine() {
  QWidget* screen = visibleAnywhere(QStringLiteral("auth_screen"));
  const std::optional<kq::test::SignInForm> form = screen ? kq::test::signInFormOf(screen) : std::nullopt;
  if (!form) return {};
  const QWidget* qr = visibleChild(screen, QStringLiteral("auth_qr_login_button"));
  return "sign-in shown " + kq::test::placementOf(*form) +
         " qr=" + (qr && qr->isEnabled() ? kq::test::globalCentreOf(qr) : std::string("none"));
}

std::string qrLine() {
  QWidget* panel = visibleAnywhere(QStringLiteral("auth_desktop_qr_panel"));
  const auto* box = panel ? qobject_cast<QLabel*>(visibleChild(panel, QStringLiteral("auth_qr_code_box"))) : nullptr;
  if (!box || box->pixmap().isNull() || !visibleChild(panel, QStringLiteral("auth_qr_validity")) || !exposed(box))
    return {};
  const QPoint at = box->mapToGlobal(QPoint(0, 0));
  return "qr shown box=" + std::to_string(at.x()) + ',' + std::to_string(at.y()) + ',' +
         std::to_string(box->width()) + ',' + std::to_string(box->height());
}

std::string dialogLine() {
  QWidget* dialog = visibleAnywhere(QStringLiteral("confirm_dialog"));
  const QWidget* confirm = dialog ? visibleChild(dialog, QStringLiteral("confirm_dialog_confirm")) : nullptr;
  if (!confirm || !exposed(confirm)) return {};
  return "dialog shown title=" + labelText(dialog, QStringLiteral("confirm_dialog_title")) +
         " info=" + labelText(dialog, QStringLiteral("quick_login_device_info")) +
         " confirm=" + kq::test::globalCentreOf(confirm);
}

// The open picker's cards, each with its live rate line.
std::string nodeRatesLine() {
  const auto* list = qobject_cast<QListView*>(visibleAnywhere(QStringLiteral("node_list")));
  const QAbstractItemModel* model = list ? list->model() : nullptr;
  if (!model) return {};
  std::string line = "node rates";
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex index = model->index(row, 0);
    const QVariant rate = model->data(index, kq::NodeListModel::RateLineRole);
    line += ' ' + model->data(index, kq::NodeListModel::KeyRole).toString().toStdString() + '=' +
            (rate.isValid() ? rate.toString().toStdString() : std::string("-"));
  }
  return line;
}

// Read only once the app has loaded the core: the probe never loads it itself.
std::string coreLine() {
  kq::ZuvavOroz& core = kq::ZuvavOroz::instance();
  if (!core.loaded()) return {};
  return std::string("core running=") + (core.isNativeRunning() ? "yes" : "no");
}

// The mode the running session was started in; the connection loads the core before it starts
// one, so the probe creates nothing.
std::string sessionLine() {
  if (!kq::ZuvavOroz::instance().loaded()) return {};
  const kq::MirdCore::Session& session = kq::MirdCore::instance().session;
  if (!session.isRunning) return {};
  return "session mode=" + std::string(kq::enumName(session.activeMode));
}

// A text shown in `name` anywhere, as "<prefix> text".
std::function<std::string()> shownText(const char* prefix, const char* name) {
  return [prefix, name] {
    const QWidget* w = visibleAnywhere(QString::fromLatin1(name));
    const auto* label = qobject_cast<const QLabel*>(w);
    const std::string text = label ? oneLine(label->text()) : std::string();
    return text.empty() ? std::string() : std::string(prefix) + text;
  };
}

std::function<std::string()> shown(const char* name, const char* line) {
  return [name, line] { return visibleAnywhere(QString::fromLatin1(name)) ? std::string(line) : std::string(); };
}

std::vector<Watch> watches() {
  std::vector<Watch> w;
  const auto add = [&w](std::function<std::string()> line, const char* gone, int steadySteps) {
    w.push_back(Watch{std::move(line), gone, kq::test::SteadyPlacement(steadySteps), {}});
  };
  add(signInLine, "sign-in gone", kSteadySteps);
  add(qrLine, "qr gone", kSteadySteps);
  add(dialogLine, "dialog gone", kSteadySteps);
  add(shown("root_shell", "shell shown"), "shell gone", 0);
  add(shown("startup_issue_screen", "start-up issue shown"), nullptr, 0);
  add(nodeRatesLine, "node rates gone", 0);
  add(coreLine, nullptr, 0);
  add(sessionLine, "session gone", 0);
  add(shownText("notice: ", "app_feedback_message"), nullptr, 0);
  add(shownText("qr error: ", "auth_qr_error"), nullptr, 0);
  add(shownText("sign-in error: ", "auth_error_message"), nullptr, 0);
  return w;
}

[[maybe_unused]] const bool armed = [] {
  if (!std::getenv("KQ_TEST_SCREEN_PROBE") || !QCoreApplication::instance()) return false;
  auto* timer = new QTimer(QCoreApplication::instance());
  auto watched = std::make_shared<std::vector<Watch>>(watches());
  QObject::connect(timer, &QTimer::timeout, [watched] {
    for (Watch& watch : *watched) watch.step();
  });
  timer->start(kStepMs);
  if (const char* picture = std::getenv("KQ_TEST_SCREEN_PROBE_CLIPBOARD_IMAGE")) {
    const QString file = QString::fromLocal8Bit(picture);
    QTimer::singleShot(0, [file] {
      const QImage image(file);
      say(image.isNull() ? "clipboard picture unreadable" : "clipboard picture set");
      if (!image.isNull()) QGuiApplication::clipboard()->setImage(image);
    });
  }
  return true;
}();

}  // namespace
