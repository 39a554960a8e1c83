// Linked only into the application library of a process test: when KQ_TEST_SHELL_WALK is set,
// walks the root shell as a user would once it is on screen (every tab through the navigation,
// then the window narrowed from 1000 to 900 px) and prints one "[ShellWalk] " line per step to
// standard output, then ends the event loop. The runner's application object exists before the
// library is loaded, so the walk can be armed as it loads.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "tools/test_support/widget_tap.h"

namespace {

constexpr int kStepMs = 100;
constexpr int kShowLimitSteps = 300;  // 30 s for the shell to come up
// How long an observation waits for the state it expects before it reports what it sees: a loaded
// machine (sanitizers, a parallel test run) can take well over the 90 ms tab switch and its fade.
constexpr int kSettleLimitSteps = 100;

QWidget* visible(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (QWidget* w : top->findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
  }
  return nullptr;
}

void say(const std::string& line) {
  std::printf("[ShellWalk] %s\n", line.c_str());
  std::fflush(stdout);
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// A step that reports `describe()` once `settled()` holds, or once it has waited its limit.
std::function<bool()> observe(std::function<bool()> settled, std::function<std::string()> describe) {
  auto waited = std::make_shared<int>(0);
  return [settled = std::move(settled), describe = std::move(describe), waited] {
    if (!settled() && ++*waited < kSettleLimitSteps) return false;
    say(describe());
    return true;
  };
}

std::string bars() {
  return std::string("top_bar=") + yesNo(visible(QStringLiteral("shell_top_bar"))) +
         " bottom_bar=" + yesNo(visible(QStringLiteral("shell_bottom_bar")));
}

// Each step runs on a tick of its own; a step answering false is tried again on the next tick.
std::vector<std::function<bool()>> walkSteps() {
  std::vector<std::function<bool()>> steps;
  auto waited = std::make_shared<int>(0);
  steps.push_back([waited] {
    QWidget* shell = visible(QStringLiteral("root_shell"));
    if (!shell) {
      if (++*waited < kShowLimitSteps) return false;
      say("shell not shown");
      QCoreApplication::exit(3);
      return true;
    }
    shell->window()->resize(1000, 720);
    say("shown");
    return true;
  });
  struct Tab {
    const char* entry;
    const char* key;
  };
  for (const Tab& tab : {Tab{"sidebar_nav_subscription", "subscription"}, Tab{"sidebar_nav_invite", "invite"},
                         Tab{"sidebar_nav_announcement", "announcement"}, Tab{"sidebar_nav_profile", "profile"},
                         Tab{"sidebar_settings", "settings"}, Tab{"sidebar_nav_connect", "connect"}}) {
    steps.push_back([tab] {
      QWidget* entry = visible(QString::fromLatin1(tab.entry));
      if (!entry) {
        say(std::string("tab ") + tab.key + " entry missing");
        return true;
      }
      kq::test::tapWidget(entry);
      return true;
    });
    const auto state = [tab] {
      QWidget* content = visible(QStringLiteral("page_content_%1").arg(QLatin1String(tab.key)));
      const bool unavailable =
          content && !content->findChildren<QWidget*>(QStringLiteral("page_unavailable")).isEmpty();
      return std::string("content=") + yesNo(content) + " unavailable=" + yesNo(unavailable);
    };
    steps.push_back(observe([state] { return state() == "content=yes unavailable=yes"; },
                            [tab, state] { return std::string("tab ") + tab.key + " " + state(); }));
  }
  steps.push_back(observe([] { return bars() == "top_bar=yes bottom_bar=no"; }, [] { return "wide " + bars(); }));
  steps.push_back([] {
    if (QWidget* shell = visible(QStringLiteral("root_shell"))) shell->window()->resize(900, 720);
    return true;
  });
  steps.push_back(observe([] { return bars() == "top_bar=no bottom_bar=yes"; }, [] { return "narrow " + bars(); }));
  steps.push_back([] {
    say("done");
    QCoreApplication::exit(0);
    return true;
  });
  return steps;
}

[[maybe_unused]] const bool armed = [] {
  if (!std::getenv("KQ_TEST_SHELL_WALK") || !QCoreApplication::instance()) return false;
  auto* timer = new QTimer(QCoreApplication::instance());
  auto steps = std::make_shared<std::vector<std::function<bool()>>>(walkSteps());
  auto next = std::make_shared<std::size_t>(0);
  QObject::connect(timer, &QTimer::timeout, [steps, next] {
    if (*next < steps->size() && (*steps)[*next]()) ++*next;
  });
  timer->start(kStepMs);
  return true;
}();

}  // namespace
