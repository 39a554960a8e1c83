#pragma once
// The bundle runtime's status screen: the status card, then a section for each phase C payload
// kind the core advertises (protocol templates, packet templates, flow personas, scenario
// policies), or a hint when it advertises none. It shows the runtime's status as it changes and
// refreshes it once on opening. Embedded in the root shell's "Bundle Runtime Details" sub-page,
// or standalone with a top bar of its own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <nlohmann/json.hpp>

#include "client/bundles/bundle_runtime.h"

class QVBoxLayout;

namespace kq {

class BundleStatusScreen : public QWidget {
 public:
  // The core's "bundle_runtime" capability object, asked anew each time the list is built.
  using Capability = std::function<std::optional<nlohmann::ordered_json>()>;

  BundleStatusScreen(bool compact, bool chinese, bool embedded, std::function<void()> onBack,
                     BundleRuntime& runtime = BundleRuntime::instance(), Capability capability = {},
                     QWidget* parent = nullptr);

  // The kind is a member of the capability's "payload_kinds" object whose value is not null.
  static bool isPayloadKindAdvertised(const std::optional<nlohmann::ordered_json>& capability, const std::string& kind);

  const BundleStatus& status() const { return status_; }

 private:
  void buildList();
  std::vector<std::string> advertisedKinds() const;

  bool compact_;
  bool chinese_;
  BundleRuntime& runtime_;
  Capability capability_;
  BundleStatus status_;
  QVBoxLayout* frame_ = nullptr;
  QWidget* list_ = nullptr;
  class BundleStatusCard* card_ = nullptr;
  std::vector<std::string> shownKinds_;
  Subscription subscription_;
};

}  // namespace kq
