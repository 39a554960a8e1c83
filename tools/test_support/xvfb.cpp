#include "tools/test_support/xvfb.h"

namespace kq::test {

Xvfb::Xvfb(const QString& screen) {
  // Xvfb picks a free display and writes its number to the given descriptor (1: its stdout).
  process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  if (!process_.waitForStarted(5000)) return;
  while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
  }
  const QString number = QString::fromUtf8(process_.readLine()).trimmed();
  if (!number.isEmpty()) display_ = QLatin1Char(':') + number;
}

Xvfb::~Xvfb() {
  process_.kill();
  process_.waitForFinished(5000);
}

}  // namespace kq::test
