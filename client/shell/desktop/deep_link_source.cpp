/*
 * Filters application links out of command-line arguments and hands them on. The constructor keeps
 * the first link of this start and registers a channel handler; each later "activate" call passes
 * its string arguments to deliver(), which sends the links among them to the current listeners.
 * The handler and the subscriptions both use this object, so the destructor clears the handler,
 * and subscriptions must end before the object goes.
 */
#include "client/shell/desktop/deep_link_source.h"

#include <QtCore/QUrl>

#include "runner/embedding/app_entry.h"

namespace kq {

bool isAppLink(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && url.scheme().compare(QStringLiteral("kindelvar"), Qt::CaseInsensitive) == 0;
}

DeepLinkSource::DeepLinkSource(BinaryMessenger& messenger, const std::vector<std::string>& startArguments)
    : channel_(messenger, kSingleInstanceChannel) {
  for (const std::string& argument : startArguments) {
    if (isAppLink(argument)) {
      initialLink_ = argument;
      break;
    }
  }
  channel_.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method != "activate") {
      result->notImplemented();
      return;
    }
    // Arguments that are not a list leave this empty, and list items that are not strings are
    // dropped, so a malformed call still succeeds and delivers nothing.
    std::vector<std::string> arguments;
    if (const auto* list = call.arguments.getIf<EncodableList>()) {
      for (const EncodableValue& item : *list) {
        if (const auto* text = item.getIf<std::string>()) arguments.push_back(*text);
      }
    }
    // The caller is answered before any listener runs, so its reply does not wait for what a
    // listener does with the link.
    result->success();
    deliver(arguments);
  });
}

DeepLinkSource::~DeepLinkSource() { channel_.setMethodCallHandler({}); }

Subscription DeepLinkSource::listen(std::function<void(const std::string&)> listener) {
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return Subscription([this, id] { listeners_.erase(id); });
}

void DeepLinkSource::deliver(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!isAppLink(argument)) continue;
    // A listener may end its own subscription while it hears the link.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
      // The loop walks a copy, so this lookup in the live map skips a listener whose subscription
      // was ended by an earlier one for the same link.
      if (listeners_.count(id)) listener(argument);
    }
  }
}

}  // namespace kq
