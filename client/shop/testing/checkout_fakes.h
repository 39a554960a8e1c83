#pragma once
// The panel's shop actions and the checkout's dialogs as scripted stand-ins for checkout tests.
#include <algorithm>
#include <coroutine>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/shop/v2board_order_screen.h"

namespace kq::test {

using Json = nlohmann::ordered_json;

// Resumes on a later turn of the event loop, as an answer from the network does.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

struct Call {
  std::string action;
  Json params;
};

// The panel's shop actions as a table of answers; an answer that is a string "throw:<text>" fails.
class FakePanel {
 public:
  std::map<std::string, std::vector<Json>> answers;  // each call takes the next; the last repeats
  std::vector<Call> calls;
  std::map<std::string, int> taken;

  QCoro::Task<Json> query(std::string action, Json params) {
    calls.push_back({action, params});
    co_await NextTurn{};
    auto& list = answers[action];
    if (list.empty()) throw EncryptedHttpException({.message = "no answer for " + action, .code = 500});
    const int i = std::min<int>(taken[action]++, static_cast<int>(list.size()) - 1);
    const Json answer = list[i];
    if (answer.is_string() && answer.get<std::string>().rfind("throw:", 0) == 0)
      throw Exception(answer.get<std::string>().substr(6));
    co_return answer;
  }
  int count(const std::string& action) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.action == action; }));
  }
  const Call& last(const std::string& action) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->action == action) return *it;
    throw StateError("no call of " + action);
  }
};

class ScriptedDialogs : public CheckoutDialogs {
 public:
  std::optional<Json> method;
  bool confirmPaid = false;
  int chooserShown = 0, openedShown = 0, successShown = 0;
  QCoro::Task<std::optional<Json>> chooseMethod(double, std::optional<double>, std::optional<double>) override {
    ++chooserShown;
    co_return std::optional<Json>(method);
  }
  QCoro::Task<bool> paymentOpened(std::string) override {
    ++openedShown;
    co_return confirmPaid;
  }
  QCoro::Task<void> paymentSuccess(std::string) override {
    ++successShown;
    co_return;
  }
};

}  // namespace kq::test
