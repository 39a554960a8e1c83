// Linked only into the application library of a process test: when KQ_TEST_SHELL_WALK is set,
// waits for the root shell and walks it as a user would once it is on screen (every tab through the
// navigation, then the window narrowed from 1000 to 900 px), printing one "[ShellWalk] " line per
// step to standard output, then ends the event loop. When the sign-in screen comes first, it says
// where the test is to click and type once the form has settled ("sign-in shown email=x,y
// password=x,y submit=x,y", global pixels), and reports a sign-in error or start-up issue that
// appears while it waits. The runner's application object exists before the library is loaded, so
// the walk can be armed as it loads.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include "tools/test_support/sign_in_form.h"
#include "tools/test_support/widget_tap.h"

namespace {

constexpr int kStepMs = 100;
// 30 s for the first screen of the gate to come up, and again for the shell once the sign-in
// screen was reported.
constexpr int kShowLimitSteps = 300;
// The sign-in form counts as settled once where its fields are has not changed for this many steps.
constexpr int kFormSteadySteps = 5;
// How long an observation waits for the state it expects before it reports what it sees: a loaded
// machine (sanitizers, a parallel test run) can take well over the 90 ms tab switch and its fade.
constexpr int kSettleLimitSteps = 100;

using kq::test::visibleAnywhere;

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

// Until the root shell is shown, then sized as the walk expects.
struct Arrival {
  int waited = 0;
  kq::test::SettledSignInForm form{kFormSteadySteps};
  bool signInReported = false;
  bool issueReported = false;
  std::string error;

  bool step() {
    if (QWidget* shell = visibleAnywhere(QStringLiteral("root_shell"))) {
      shell->window()->resize(1000, 720);
      say("shown");
      return true;
    }
    if (QWidget* screen = visibleAnywhere(QStringLiteral("auth_screen"))) {
      if (const auto settled = form.poll(screen); settled && !signInReported) {
        signInReported = true;
        waited = 0;
        say("sign-in shown " + kq::test::placementOf(*settled));
      }
      const auto* message = qobject_cast<QLabel*>(kq::test::visibleChild(screen, QStringLiteral("auth_error_message")));
      const std::string text = message ? message->text().toStdString() : std::string();
      if (!text.empty() && text != error) say("sign-in error: " + text);
      error = text;
    }
    if (!issueReported && visibleAnywhere(QStringLiteral("startup_issue_screen"))) {
      issueReported = true;
      say("start-up issue shown");
    }
    if (++waited == kShowLimitSteps) {
      say("shell not shown");
      QCoreApplication::exit(3);
    }
    return false;
  }
};

// The window's title and the name the home screen's brand shows.
std::string brand() {
  const QWidget* shell = visibleAnywhere(QStringLiteral("root_shell"));
  const auto* name = qobject_cast<QLabel*>(visibleAnywhere(QStringLiteral("home_brand_name")));
  return "title=" + (shell ? shell->window()->windowTitle().toStdString() : std::string()) +
         " name=" + (name ? name->text().toStdString() : std::string());
}

std::string bars() {
  return std::string("top_bar=") + yesNo(visibleAnywhere(QStringLiteral("shell_top_bar"))) +
         " bottom_bar=" + yesNo(visibleAnywhere(QStringLiteral("shell_bottom_bar")));
}

// Each step runs on a tick of its own; a step answering false is tried again on the next tick.
std::vector<std::function<bool()>> walkSteps() {
  std::vector<std::function<bool()>> steps;
  auto arrival = std::make_shared<Arrival>();
  steps.push_back([arrival] { return arrival->step(); });
  // Settled once the brand shows the name the title shows.
  steps.push_back(observe(
      [] {
        const auto* name = qobject_cast<QLabel*>(visibleAnywhere(QStringLiteral("home_brand_name")));
        return name && name->text() == name->window()->windowTitle();
      },
      [] { return "brand " + brand(); }));
  struct Tab {
    const char* entry;
    const char* key;
    bool built;  // the tab's page is there; the others say they are not available
  };
  for (const Tab& tab : {Tab{"sidebar_nav_subscription", "subscription", false}, Tab{"sidebar_nav_invite", "invite", false},
                         Tab{"sidebar_nav_announcement", "announcement", true}, Tab{"sidebar_nav_profile", "profile", false},
                         Tab{"sidebar_settings", "settings", true}, Tab{"sidebar_nav_connect", "connect", true}}) {
    steps.push_back([tab] {
      QWidget* entry = visibleAnywhere(QString::fromLatin1(tab.entry));
      if (!entry) {
        say(std::string("tab ") + tab.key + " entry missing");
        return true;
      }
      kq::test::tapWidget(entry);
      return true;
    });
    const auto state = [tab] {
      QWidget* content = visibleAnywhere(QStringLiteral("page_content_%1").arg(QLatin1String(tab.key)));
      const bool unavailable =
          content && !content->findChildren<QWidget*>(QStringLiteral("page_unavailable")).isEmpty();
      return std::string("content=") + yesNo(content) + " unavailable=" + yesNo(unavailable);
    };
    const std::string expected = std::string("content=yes unavailable=") + yesNo(!tab.built);
    steps.push_back(observe([state, expected] { return state() == expected; },
                            [tab, state] { return std::string("tab ") + tab.key + " " + state(); }));
  }
  steps.push_back(observe([] { return bars() == "top_bar=yes bottom_bar=no"; }, [] { return "wide " + bars(); }));
  steps.push_back([] {
    if (QWidget* shell = visibleAnywhere(QStringLiteral("root_shell"))) shell->window()->resize(900, 720);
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
