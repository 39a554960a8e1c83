#pragma once
// A private X server on a free display for tests that drive real X11 windows; ended with the
// object. `display()` is empty when Xvfb could not start.
#include <QtCore/QProcess>
#include <QtCore/QString>

namespace kq::test {

class Xvfb {
 public:
  explicit Xvfb(const QString& screen = QStringLiteral("1280x800x24"));
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const QString& display() const { return display_; }

 private:
  QProcess process_;
  QString display_;
};

}  // namespace kq::test
