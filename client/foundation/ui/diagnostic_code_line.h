#pragma once
// The line dialogs and result screens put under a message: the diagnostic code of the error
// registered under a trace id, selectable, with a copy button that turns into "Copied" for the
// rest of the line's life.
#include <string>

#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;

namespace kq {

class DiagnosticCodeLine : public QWidget {
 public:
  // Without an error registered under the trace id, a placeholder is registered first: code
  // "KQ-C000", a new local request id, so the line reads as a request never sent.
  DiagnosticCodeLine(const std::string& traceId, bool chinese, Qt::Alignment alignment = Qt::AlignLeft,
                     QWidget* parent = nullptr);

  QString lineText() const;
  bool copied() const { return copied_; }

 private:
  void copy();

  bool chinese_;
  std::string copyText_;
  QLabel* line_;
  QPushButton* button_;
  bool copied_ = false;
};

}  // namespace kq
