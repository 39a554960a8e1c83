/*
 * Starts child processes that occupy loopback ports and searches for runs of free ports. Each
 * factory only chooses a program, its arguments and a ready word; the shared start step launches
 * the child and returns once that word appears in its output. A factory answers null when this
 * fails, and dropping a holder kills its child. The port search reserves nothing, so a run it
 * returns can still be taken before use.
 */
#include "client/connection/testing/port_holders.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcessEnvironment>

#include <nlohmann/json.hpp>

#include "client/connection/port_probe.h"

namespace kq::test {

std::unique_ptr<PortHoldingProcess> PortHoldingProcess::python(int port, bool udp) {
  // The script prints its ready word only after binding, then blocks reading its input, so it
  // holds the port while that pipe stays open.
  const QString script = QStringLiteral(
      "import socket, sys\n"
      "port = int(sys.argv[1])\n"
      "s = socket.socket(); s.bind(('127.0.0.1', port)); s.listen()\n"
      "if sys.argv[2] == '1':\n"
      "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', port))\n"
      "print('ready', flush=True)\n"
      "sys.stdin.read()\n");
  // The constructor is private, so std::make_unique cannot reach it. On a failed start the dropped
  // holder ends whatever was launched.
  std::unique_ptr<PortHoldingProcess> holder(new PortHoldingProcess);
  if (!holder->start(QStringLiteral("python3"),
                     {QStringLiteral("-c"), script, QString::number(port), udp ? QStringLiteral("1") : QStringLiteral("0")},
                     "ready", port))
    return nullptr;
  return holder;
}

std::unique_ptr<PortHoldingProcess> PortHoldingProcess::selfCopy(int port) {
  std::unique_ptr<PortHoldingProcess> holder(new PortHoldingProcess);
  if (!holder->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=PortHolderChild.HoldsAPortUntilEnded")}, "holding", port))
    return nullptr;
  return holder;
}

std::unique_ptr<PortHoldingProcess> PortHoldingProcess::engine(const std::string& program, std::vector<int> ports,
                                                               bool asNobody) {
  nlohmann::ordered_json inbounds = nlohmann::ordered_json::array();
  for (int port : ports) {
    inbounds.push_back(
        {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}, {"settings", {{"auth", "noauth"}}}});
  }
  const nlohmann::ordered_json config = {{"log", {{"loglevel", "warning"}}},
                                         {"inbounds", inbounds},
                                         {"outbounds", {{{"protocol", "freedom"}}}}};
  QStringList arguments{QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")};
  QString launcher = QString::fromStdString(program);
  if (asNobody) {
    // The old launcher becomes the last argument before the engine's own ones, so this must run
    // before launcher is replaced.
    arguments = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"), launcher} +
                arguments;
    launcher = QStringLiteral("/usr/bin/setpriv");
  }
  std::unique_ptr<PortHoldingProcess> holder(new PortHoldingProcess);
  // Needs at least one port, since front() is read here.
  if (!holder->start(launcher, arguments, " started", ports.front(), QByteArray::fromStdString(config.dump()))) return nullptr;
  return holder;
}

bool PortHoldingProcess::start(const QString& program, const QStringList& arguments, const char* readyWord, int port,
                               const QByteArray& input) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kHoldPortVariable), QString::number(port));
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::MergedChannels);  // the engine logs its start on either
  process_.start(program, arguments);
  if (!process_.waitForStarted(10000)) return false;
  if (!input.isEmpty()) {
    // The engine reads its configuration to the end of its input.
    process_.write(input);
    process_.closeWriteChannel();
  }
  // Output is accumulated because the ready word may arrive split over two reads. The 10 s limit
  // applies to each wait, not to the whole start.
  QByteArray output;
  while (!output.contains(readyWord)) {
    if (!process_.waitForReadyRead(10000)) return false;
    output += process_.readAllStandardOutput();
  }
  return true;
}

PortHoldingProcess::~PortHoldingProcess() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    // Waiting for the end lets the system release the ports before the next test step.
    process_.waitForFinished(10000);
  }
}

int PortHoldingProcess::pid() const { return static_cast<int>(process_.processId()); }

bool PortHoldingProcess::waitForExit() {
  // The state is checked first because waitForFinished answers false for a process that has
  // already ended.
  return process_.state() == QProcess::NotRunning || process_.waitForFinished(10000);
}

int freePortRun(int count, int preferred) {
  auto allFree = [count](int base) {
    // With count 3, base 65533 passes (its last port is 65535) and 65534 is refused.
    if (base < 1024 || base + count - 1 > 65535) return false;
    for (int p = base; p < base + count; ++p)
      if (!probeLocalPort(p, false, true).isFree()) return false;
    return true;
  };
  if (allFree(preferred)) return preferred;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto socket = bindPortProbeSocket(portProbeBindAddresses(false).front(), 0);
    const int picked = socket.localPort();
    // Closed before probing, or the picked port would count as taken by this very socket.
    socket.close();
    // For count 3 and a picked port of 40000 this tries 39997 to 39999, then 40000 to 40002.
    if (allFree(picked - count)) return picked - count;
    if (allFree(picked)) return picked;
  }
  throw std::runtime_error("no run of free ports");
}

}  // namespace kq::test
