#pragma once
// The running copy's end of the single-instance socket. A later start of the same user asks it to
// activate and hands over its arguments; the reply is the activation report.
#include <QtCore/QObject>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runner/common/instance_guard.h"

class QLocalServer;
class QLocalSocket;

namespace kq {

class InstanceServer : public QObject {
 public:
  using ActivateHandler = std::function<ActivationReport(const std::vector<std::string>& arguments)>;

  InstanceServer(std::filesystem::path socketPath, ActivateHandler onActivate);
  ~InstanceServer() override;

  // Call only while holding the instance lock: a socket file left by a dead copy is replaced.
  bool listen();

 private:
  void accept(QLocalSocket* socket);
  void readFrom(QLocalSocket* socket);

  std::filesystem::path socketPath_;
  ActivateHandler onActivate_;
  QLocalServer* server_;
};

}  // namespace kq
