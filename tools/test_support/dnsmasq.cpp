/*
 * Runs dnsmasq as a child process and counts queries by searching its log. The constructor picks a
 * port, starts the program and waits for its start message; output keeps everything read since
 * then, so each count covers the whole run so far.
 */
#include "tools/test_support/dnsmasq.h"

#include <gtest/gtest.h>

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QUdpSocket>

#include "tools/test_support/wait.h"

namespace kq::test {

std::uint16_t freeDnsPort() {
  for (;;) {
    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    QTcpServer tcp;
    // TCP must get the number the system gave UDP, otherwise another round tries a new one. Both
    // sockets close on return, which lets dnsmasq bind the port.
    if (tcp.listen(QHostAddress::LocalHost, udp.localPort())) return udp.localPort();
  }
}

Dnsmasq::Dnsmasq(const std::vector<std::string>& records) : port(freeDnsPort()) {
  QStringList args{QStringLiteral("--no-daemon"), QStringLiteral("--port=%1").arg(port),
                   QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--bind-interfaces"),
                   QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--conf-file=/dev/null"),
                   QStringLiteral("--cache-size=0"), QStringLiteral("--log-queries")};
  for (const auto& r : records) args << QStringLiteral("--host-record=") + QString::fromStdString(r);
  // Merged so that readAll() also returns what dnsmasq writes to standard error.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("/usr/sbin/dnsmasq"), args);
  EXPECT_TRUE(waitUntil([&] {
    output += process.readAll();
    return output.contains("started");
  })) << output.toStdString();
}

Dnsmasq::~Dnsmasq() {
  process.terminate();
  process.waitForFinished();
}

int Dnsmasq::queries(const std::string& type, const std::string& name) {
  // Log lines trail the answers a little: read until dnsmasq has been quiet for a moment.
  do {
    output += process.readAll();
  } while (process.waitForReadyRead(100));
  // The closing bracket keeps A from matching AAAA, and " from" keeps api.test from matching
  // api.test.example.
  const QByteArray line = QByteArray::fromStdString("query[" + type + "] " + name + " from");
  return static_cast<int>(output.count(line));
}

}  // namespace kq::test
