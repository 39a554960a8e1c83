// Stand-in application library for the runner's process tests. It records, one line each, what
// the runner hands it (to the file named by KQ_PROBE_LOG): its arguments, the arguments of later
// starts, power events, and the geometry channel's answers at start. KQ_PROBE_SHOW=1 shows the
// window at once. KQ_PROBE_THROW=1 installs an error hook that records what reaches it, throws from
// a timer slot at start and from the single-instance handler. KQ_PROBE_QUIT takes the runner's
// quit on a signal: "exit" records it and ends the process a moment later, "hold" records it and
// never ends.
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <stdexcept>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "runner/embedding/app_entry.h"
#include "runner/embedding/method_channel.h"

namespace {

void record(const std::string& line) {
  QFile file(qEnvironmentVariable("KQ_PROBE_LOG"));
  if (!file.open(QIODevice::Append)) return;
  file.write(QByteArray::fromStdString(line + "\n"));
}

std::string describe(const kq::EncodableValue& value) {
  if (value.isNull()) return "null";
  if (const auto* b = value.getIf<bool>()) return *b ? "true" : "false";
  if (const auto* i = value.getIf<std::int32_t>()) return std::to_string(*i);
  if (const auto* i = value.getIf<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = value.getIf<double>()) return std::to_string(static_cast<long long>(*d));
  if (const auto* s = value.getIf<std::string>()) return "'" + *s + "'";
  std::string out;
  if (const auto* list = value.getIf<kq::EncodableList>()) {
    for (const auto& item : *list) out += (out.empty() ? "" : ",") + describe(item);
    return "[" + out + "]";
  }
  if (const auto* map = value.getIf<kq::EncodableMap>()) {
    for (const auto& [k, v] : *map) out += (out.empty() ? "" : ",") + describe(k) + ":" + describe(v);
    return "{" + out + "}";
  }
  return "?";
}

struct Probe {
  explicit Probe(kq::BinaryMessenger& messenger)
      : power(messenger, kq::kDesktopPowerChannel),
        instance(messenger, kq::kSingleInstanceChannel),
        geometry(messenger, kq::kWindowGeometryChannel),
        signal(messenger, kq::kProcessSignalChannel) {}
  kq::MethodChannel power;
  kq::MethodChannel instance;
  kq::MethodChannel geometry;
  kq::MethodChannel signal;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool kq_app_entry(const kq::AppEntryContext* context) {
  std::string args;
  for (const auto& a : context->arguments) args += (args.empty() ? "" : ",") + ("'" + a + "'");
  record("args [" + args + "]");
  static Probe* probe = new Probe(*context->messenger);  // lives as long as the process
  auto onCall = [](const char* what) {
    return [what](const kq::MethodCall& call, std::unique_ptr<kq::MethodResult> result) {
      record(std::string(what) + " " + call.method + " " + describe(call.arguments));
      result->success();
    };
  };
  probe->power.setMethodCallHandler(onCall("power"));
  probe->instance.setMethodCallHandler(onCall("instance"));
  const QString quit = qEnvironmentVariable("KQ_PROBE_QUIT");
  if (!quit.isEmpty()) {
    probe->signal.setMethodCallHandler([exits = quit == QStringLiteral("exit")](const kq::MethodCall& call,
                                                                                std::unique_ptr<kq::MethodResult> result) {
      record("signal " + call.method + " " + describe(call.arguments));
      result->success();
      if (exits) QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    });
  }
  if (qEnvironmentVariable("KQ_PROBE_THROW") == QStringLiteral("1") && context->uncaughtErrorHook) {
    *context->uncaughtErrorHook = [](std::exception_ptr error, const char* where) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        record(std::string("guard ") + where + " " + e.what());
      }
    };
    QTimer::singleShot(0, [] { throw std::runtime_error("from a slot"); });
    probe->instance.setMethodCallHandler([](const kq::MethodCall&, std::unique_ptr<kq::MethodResult>) {
      throw std::runtime_error("from a channel handler");
    });
  }
  for (const char* method : {"getPhysicalDisplayWorkAreas", "getPhysicalWindowBounds"}) {
    probe->geometry.invokeMethod(method, kq::EncodableValue(), [method](const kq::MethodReply& reply) {
      record(std::string("geometry ") + method + " " + describe(reply.value));
    });
  }
  auto* view = new QWidget(context->hostWindow);
  context->hostWindow->layout()->addWidget(view);
  if (qEnvironmentVariable("KQ_PROBE_SHOW") == QStringLiteral("1")) context->hostWindow->show();
  record("ready");
  return qEnvironmentVariable("KQ_PROBE_FAIL") != QStringLiteral("1");
}
