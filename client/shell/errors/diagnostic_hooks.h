#pragma once
// What error presentation reads of the rest of the app, installed once at start-up: the error
// trail that presented errors are recorded into, the error journal their lines go to, and the API hosts and the node and subscription
// names that presented texts must not show. The services that know those hosts and names (the
// airport configuration, the session's node list, the rule subscriptions) register a provider
// here when they start; until then, and whenever a provider fails, it answers none. The providers
// read UI-thread services, so they are called on the UI thread only: an error presented on another
// thread gets the names the UI thread was last answered.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/classify/present_error.h"

namespace kq {

class DiagTrail;

class DiagnosticHooks {
 public:
  using Names = std::function<std::vector<std::string>()>;
  using JournalAppend = std::function<void(const std::string& tag, const std::string& line)>;

  static DiagnosticHooks& instance();

  // Makes presentError record into `trail`, pass its texts through the log redactor and read its
  // hosts and names from here. The built-in
  // API endpoint is always the first host, so it is always "mw#1". Each presented error's line is
  // handed to `journal` (none: no journal line) and each presented error to `operationalError`
  // (none: no event).
  void install(DiagTrail& trail, std::string builtInApiEndpoint, JournalAppend journal = {},
               decltype(PresentationHooks::operationalError) operationalError = {});

  // Each replaces the provider of its kind; an empty one answers none.
  void setNodeNamesProvider(Names provider);
  void setSubscriptionNamesProvider(Names provider);
  // The default API base URLs, then the URLs of the current middleware nodes.
  void setApiBaseUrlsProvider(Names provider);

  std::vector<std::string> nodeNames() const;
  std::vector<std::string> subscriptionNames() const;
  // The built-in endpoint, then what the provider answers.
  std::vector<std::string> apiBaseUrls() const;

 private:
  // `last` keeps the UI thread's answer for the other threads.
  std::vector<std::string> ask(const Names DiagnosticHooks::*provider, std::vector<std::string>& last) const;

  mutable std::mutex mutex_;
  std::string builtInApiEndpoint_;
  Names nodeNames_;
  Names subscriptionNames_;
  Names apiBaseUrls_;
  mutable std::vector<std::string> lastNodeNames_;
  mutable std::vector<std::string> lastSubscriptionNames_;
  mutable std::vector<std::string> lastApiBaseUrls_;
};

}  // namespace kq
