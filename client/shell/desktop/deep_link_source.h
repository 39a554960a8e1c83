#pragma once
// The links the application is handed: the one it was started with, and those of later starts,
// which the runner forwards on the single-instance channel ("activate" with the later start's
// arguments). Only well-formed "kindelvar:" links count; other arguments are ignored. Link texts
// carry tokens: nothing here logs them. UI thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/async/observable.h"
#include "runner/embedding/method_channel.h"

namespace kq {

class BinaryMessenger;

// Whether `text` is a strictly well-formed URI with the scheme "kindelvar" (any letter case).
bool isAppLink(const std::string& text);

class DeepLinkSource {
 public:
  DeepLinkSource(BinaryMessenger& messenger, const std::vector<std::string>& startArguments);
  ~DeepLinkSource();
  DeepLinkSource(const DeepLinkSource&) = delete;
  DeepLinkSource& operator=(const DeepLinkSource&) = delete;

  // The first link among the start's arguments.
  const std::optional<std::string>& initialLink() const { return initialLink_; }
  // The listener hears every link of a later start, in order, until the subscription ends.
  Subscription listen(std::function<void(const std::string& link)> listener);

 private:
  void deliver(const std::vector<std::string>& arguments);

  MethodChannel channel_;
  std::optional<std::string> initialLink_;
  std::map<int, std::function<void(const std::string&)>> listeners_;
  int nextListener_ = 0;
};

}  // namespace kq
