#pragma once
// The toolbox sub-page: a header, the entry pool's network card and seven tool cards whose work is
// done by `NetworkTools`. Each card shows its placeholder until its tool gives a result; its run
// button is disabled while the tool runs, and the text fields stay editable (a run reads them when
// it starts). Nothing on the page is stored; the tools stop when the page goes.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/support/debug_access.h"
#include "client/support/network_tools.h"
#include "client/support/ui/debug_access_views.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kq {

class AppLocalizations;
class Clock;

struct ToolsPageParts {
  NetworkToolsPlatform platform;
  NetworkToolsSettings settings;
  Clock* clock = nullptr;  // the system clock when unset
  // The entry pool's network card in its full form; none leaves the card out.
  std::function<QWidget*(bool compact, const AppLocalizations& texts, QWidget* parent)> entryCard;
  // The hidden way into a debug-log session; none leaves the gesture inert.
  std::optional<DebugAccessParts> debugAccess;
  // The core's debug crash triggers, offered while a session is on; none leaves the card out.
  std::optional<DebugCrashTriggers> crashTriggers;
};

class ToolsPage : public QWidget {
 public:
  ToolsPage(ToolsPageParts parts, bool compact, const AppLocalizations& texts, QWidget* parent = nullptr);
  ~ToolsPage() override;

  // The page is gone: running tools stop their loops and give nothing more.
  void dispose();
  bool compact() const { return compact_; }
  SpeedTestMode speedMode() const { return speedMode_; }
  static std::string placeholderOf(std::string_view buttonLabel, const AppLocalizations& texts);
  DebugAccess* debugAccess() const { return debug_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Card {
    std::string buttonLabel;
    std::string placeholder;
    std::string result;
    QPointer<QPushButton> run;
    QPointer<QToolButton> copy;
    QPointer<QLabel> resultLabel;
  };

  QWidget* buildHeader();
  QWidget* toolCard(NetworkTool tool, std::string_view title, std::string_view buttonLabel, QWidget* body,
                    std::function<void()> onRun);
  QWidget* speedModeChips();
  QLineEdit* field(const char* name, const std::string& text, std::string_view hint);
  void runTool(NetworkTool tool, QCoro::Task<std::optional<std::string>> operation);
  void showResult(NetworkTool tool, const std::string& text);
  void refresh(NetworkTool tool);
  void refreshChips();
  void tapped(const DebugAccess::Tap& tap);
  void refreshDebug();

  bool compact_;
  const AppLocalizations& texts_;
  ToolsPageParts parts_;
  std::unique_ptr<NetworkTools> tools_;
  std::array<Card, 7> cards_;
  SpeedTestMode speedMode_ = SpeedTestMode::standard;
  std::array<QPointer<QPushButton>, 3> chips_;
  QLineEdit* domain_ = nullptr;
  QLineEdit* pingHost_ = nullptr;
  QLineEdit* tcpHost_ = nullptr;
  QLineEdit* tcpPort_ = nullptr;
  std::unique_ptr<DebugAccess> debug_;
  QPointer<QLabel> title_;
  QPointer<QLabel> subtitle_;
  QPointer<QLabel> badge_;
  QPointer<QWidget> banner_;
  QPointer<ClientLogsCard> logsCard_;
  QPointer<CrashTestsCard> crashCard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
