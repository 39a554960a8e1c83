#pragma once
// The account's registered devices with the device limit, and removal of devices other than this
// one. Embedded, it sits under the shell's own sub-page header; standalone (opened from the
// device-limit dialog) it carries its own title bar with back and refresh. Panel texts (device
// names, types, versions) are shown as plain text only.
#include <functional>
#include <memory>
#include <string>

#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/device/device_answers.h"
#include "client/device/ui/device_page_model.h"
#include "client/foundation/async/clock.h"

class QVBoxLayout;

namespace kq {

class DeviceManager;

struct DeviceManagementPageParts {
  std::function<QCoro::Task<DeviceListResult>()> listDevices;
  std::function<QCoro::Task<DeviceRemoveResult>(std::string deviceId)> removeDevice;
  // True to go on with the removal of the named device.
  std::function<QCoro::Task<bool>(QWidget* context, std::string deviceName)> confirmRemove;
  std::function<void()> back;  // standalone only
  Clock* clock = &Clock::system();

  // Over the process's device manager, with the app's confirmation dialog.
  static DeviceManagementPageParts production(DeviceManager& devices);
};

class DeviceManagementPage : public QWidget {
 public:
  static constexpr int kCompactBelow = 600;
  // Cards made with the list, enough for a tall window; the rest as they scroll into view.
  static constexpr int kCardsBuiltAtOnce = 12;

  DeviceManagementPage(DeviceManagementPageParts parts, bool embedded, QWidget* parent = nullptr);
  ~DeviceManagementPage() override;

  // Loads again: on opening, refresh, retry and after a removal. A closed page drops the answer.
  void loadDevices();
  // The removal flow for one listed device: confirmation, progress, result notice and reload.
  void removeDevice(const DeviceRecord& device);

  const DevicePageState& state() const { return state_; }
  bool compact() const { return compact_; }
  bool embedded() const { return embedded_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<void> runLoad();
  QCoro::Task<void> runRemoval(DeviceRecord device);
  void rebuild();
  QWidget* buildList(QWidget* parent);
  QWidget* buildSummary(QWidget* parent);
  QWidget* buildDeviceCard(const DeviceRecord& device, QWidget* parent);
  QWidget* buildTips(QWidget* parent);
  QWidget* buildError(QWidget* parent);

  DeviceManagementPageParts parts_;
  const bool embedded_;
  bool compact_ = false;
  DevicePageState state_;
  QWidget* body_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  QWidget* refresh_ = nullptr;
  QIcon trashIcon_;  // drawn once per list, shared by every card's remove button
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint64_t loads_ = 0;
};

}  // namespace kq
