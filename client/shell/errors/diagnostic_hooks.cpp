#include "client/shell/errors/diagnostic_hooks.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/present_error.h"
#include "client/telemetry/error_classification.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

DiagnosticHooks& DiagnosticHooks::instance() {
  static auto* hooks = new DiagnosticHooks;  // presentError may run while the process exits
  return *hooks;
}

void DiagnosticHooks::install(DiagTrail& trail, std::string builtInApiEndpoint, JournalAppend journal,
                              decltype(PresentationHooks::operationalError) operationalError) {
  {
    std::lock_guard lock(mutex_);
    builtInApiEndpoint_ = std::move(builtInApiEndpoint);
  }
  DiagTrail::install(&trail);
  PresentationHooks hooks;
  hooks.nodeNames = [this] { return nodeNames(); };
  hooks.subscriptionNames = [this] { return subscriptionNames(); };
  hooks.apiBaseUrls = [this] { return apiBaseUrls(); };
  // Presented details, the journal's detail and the operational event lose URLs, tokens and
  // addresses here; the API hosts the redactor meets become their mw#N.
  hooks.redact = [](const std::string& text, const std::function<std::optional<std::string>(const std::string&)>& alias) {
    return LogRedactor::redact(text, alias);
  };
  hooks.errorJournalAppend = std::move(journal);
  hooks.operationalError = std::move(operationalError);
  PresentationHooks::install(std::move(hooks));
}

void DiagnosticHooks::setNodeNamesProvider(Names provider) {
  std::lock_guard lock(mutex_);
  nodeNames_ = std::move(provider);
}

void DiagnosticHooks::setSubscriptionNamesProvider(Names provider) {
  std::lock_guard lock(mutex_);
  subscriptionNames_ = std::move(provider);
}

void DiagnosticHooks::setApiBaseUrlsProvider(Names provider) {
  std::lock_guard lock(mutex_);
  apiBaseUrls_ = std::move(provider);
}

namespace {

bool onUiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace

std::vector<std::string> DiagnosticHooks::ask(const Names DiagnosticHooks::*provider,
                                              std::vector<std::string>& last) const {
  Names names;
  {
    std::lock_guard lock(mutex_);
    if (!onUiThread()) return last;
    names = this->*provider;
  }
  // Presenting an error must never fail because a service could not say its names.
  std::vector<std::string> answer = safeListFromProvider(names);
  std::lock_guard lock(mutex_);
  last = answer;
  return answer;
}

std::vector<std::string> DiagnosticHooks::nodeNames() const {
  return ask(&DiagnosticHooks::nodeNames_, lastNodeNames_);
}

std::vector<std::string> DiagnosticHooks::subscriptionNames() const {
  return ask(&DiagnosticHooks::subscriptionNames_, lastSubscriptionNames_);
}

std::vector<std::string> DiagnosticHooks::apiBaseUrls() const {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mutex_);
    if (!builtInApiEndpoint_.empty()) urls.push_back(builtInApiEndpoint_);
  }
  auto more = ask(&DiagnosticHooks::apiBaseUrls_, lastApiBaseUrls_);
  urls.insert(urls.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return urls;
}

}  // namespace kq
