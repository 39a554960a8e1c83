// Entry of the application library; the runner loads this library by absolute path and calls
// kq_app_entry once its hidden host window exists. Until the application shell takes over, the
// view is empty and the runner's fallback shows the window.
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "runner/embedding/app_entry.h"

extern "C" __attribute__((visibility("default"))) bool kq_app_entry(const kq::AppEntryContext* context) {
  if (!context || context->version != kq::kAppEntryVersion || !context->hostWindow || !context->messenger) return false;
  auto* view = new QWidget(context->hostWindow);
  view->setObjectName(QStringLiteral("app_view"));
  if (QLayout* layout = context->hostWindow->layout()) {
    layout->addWidget(view);
  } else {
    view->resize(context->hostWindow->size());
  }
  return true;
}

static_assert(std::is_same_v<decltype(&kq_app_entry), kq::AppEntryFunction>);
