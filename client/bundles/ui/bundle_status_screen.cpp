/*
 * Builds a page from an optional top bar and a scroll area that holds one list: the status card,
 * then the sections or a hint. The constructor takes the runtime's current status, tries one
 * refresh, builds the list and then subscribes to further statuses. A new status goes to the card
 * alone while the advertised kinds stay the same; otherwise buildList replaces the whole list.
 * Each section starts with the rows in status_ and then follows its own subscription to the
 * runtime.
 */
#include "client/bundles/ui/bundle_status_screen.h"

#include <algorithm>
#include <chrono>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/ui/bundle_status_card.h"
#include "client/bundles/ui/phase_c_section.h"
#include "client/bundles/ui/phase_c_tiles.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

// fromStdString reads UTF-8, so the Chinese literals must reach it in that encoding.
QString screenText(const std::string& text) { return QString::fromStdString(text); }

// The row views are rebuilt with each redraw of their section, so their activity line reads the
// time of that redraw.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::system().now().time_since_epoch()).count();
}

// Joins a row type to its tile. Row needs toJson(), and Tile a constructor taking the row, the
// time, the language, the tap handler and the parent. Callers name both types explicitly, which
// lets their generic subscribe lambdas convert to the std::function parameter.
template <typename Row, typename Tile>
QWidget* section(const char* key, const std::string& title, const std::string& empty,
                 std::function<Subscription(std::function<void(const std::optional<std::vector<Row>>&)>)> subscribe,
                 std::optional<std::vector<Row>> initial, bool compact, bool chinese, QWidget* parent) {
  // The language is captured by value because the section calls this after section() has returned.
  auto build = [chinese](const Row& row, std::function<void()> onTap, QWidget* at) -> QWidget* {
    return new Tile(row, nowUnix(), chinese, std::move(onTap), at);
  };
  return new PhaseCSection<Row>(key, title, std::move(subscribe), std::move(initial), build,
                                [](const Row& row) { return row.toJson(); }, empty, compact, chinese, parent);
}

}  // namespace

BundleStatusScreen::BundleStatusScreen(bool compact, bool chinese, bool embedded, std::function<void()> onBack,
                                       BundleRuntime& runtime, Capability capability, QWidget* parent)
    : QWidget(parent), compact_(compact), chinese_(chinese), runtime_(runtime), capability_(std::move(capability)) {
  setObjectName(QStringLiteral("bundle_status_screen"));
  // Must be set before buildList, which calls it through advertisedKinds; calling an empty
  // std::function throws. The fallback asks the fetcher at each call, so a later change of the
  // capability is noticed.
  if (!capability_) capability_ = [] { return BundleFetcher::instance().bundleRuntimeCapability(); };
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  if (!embedded) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("bundle_status_top_bar"));
    auto* row = new QHBoxLayout(bar);
    // Without a callback the bar shows its title and no back button. When embedded there is no
    // bar, and onBack is not used.
    if (onBack) {
      auto* back = new QPushButton(QStringLiteral("←"), bar);
      back->setObjectName(QStringLiteral("bundle_status_back"));
      connect(back, &QPushButton::clicked, this, [onBack] { onBack(); });
      row->addWidget(back);
    }
    auto* title = new QLabel(screenText(chinese ? "Bundle 运行状态" : "Bundle runtime status"), bar);
    title->setObjectName(QStringLiteral("bundle_status_title"));
    row->addWidget(title, 1);
    page->addWidget(bar);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  // buildList adds to this layout and takes its parent widget as the list's parent, so it has to
  // exist before the first build.
  frame_ = new QVBoxLayout(holder);
  frame_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(holder);
  page->addWidget(scroll, 1);

  // This status stays in place if the refresh below throws, because the assignment there happens
  // only on a normal return.
  status_ = runtime_.currentStatus();
  try {
    status_ = runtime_.refreshStatus();
  } catch (const std::exception&) {
    // The card tells about a failing refresh when the user asks for one.
  }
  // Comes before the subscription because the listener uses card_, which is null until the first
  // build.
  buildList();
  // The card shows every status; the sections follow their own row streams, so the list is built
  // again only when the advertised kinds change (a rebuild would collapse every open section).
  subscription_ = runtime_.subscribeStatus([this](const BundleStatus& status) {
    // Stored first, since buildList reads the card's status and the sections' first rows from
    // status_.
    status_ = status;
    if (advertisedKinds() != shownKinds_) {
      buildList();
    } else {
      card_->setStatus(status_);
    }
  });
}

// The kinds come out in the order of this literal list, whatever the order in the document, so
// comparing two results tells whether the set changed. The capability is read once, and the four
// checks see the same answer.
std::vector<std::string> BundleStatusScreen::advertisedKinds() const {
  const std::optional<nlohmann::ordered_json> capability = capability_();
  std::vector<std::string> kinds;
  for (const char* kind : {"protocol_template", "packet_template", "flow_persona", "scenario_policy"})
    if (isPayloadKindAdvertised(capability, kind)) kinds.push_back(kind);
  return kinds;
}

bool BundleStatusScreen::isPayloadKindAdvertised(const std::optional<nlohmann::ordered_json>& capability,
                                                 const std::string& kind) {
  // {"flow_persona": 1} advertises flow_persona. A null value, an absent key, a payload_kinds that
  // is not an object, or no capability at all does not.
  if (!capability) return false;
  const nlohmann::ordered_json& kinds = valueAt(*capability, "payload_kinds");
  return kinds.is_object() && !valueAt(kinds, kind).is_null();
}

void BundleStatusScreen::buildList() {
  if (list_) {
    // A status can arrive while a click in the old card is still being handled, so the old list is
    // only hidden here and is deleted later from the event loop. Hidden, it takes no room in the
    // layout beside its successor.
    list_->hide();
    list_->deleteLater();
  }
  list_ = new QWidget(frame_->parentWidget());
  list_->setObjectName(QStringLiteral("bundle_status_screen_list"));
  auto* column = new QVBoxLayout(list_);
  const int outer = compact_ ? 16 : 24;
  column->setContentsMargins(outer, outer, outer, outer);
  column->setSpacing(0);
  card_ = new BundleStatusCard(compact_, chinese_, status_, runtime_, list_);
  column->addWidget(card_);

  // Kept for the listener, which compares it with the kinds advertised at the next status.
  shownKinds_ = advertisedKinds();
  auto advertised = [this](const char* kind) {
    return std::find(shownKinds_.begin(), shownKinds_.end(), kind) != shownKinds_.end();
  };
  const bool zh = chinese_;
  bool any = false;
  auto add = [&](QWidget* widget) {
    column->addSpacing(12);
    column->addWidget(widget);
    any = true;
  };
  // The subscribe lambdas refer to the runtime itself and not to this screen. They may run after
  // buildList returns, so the runtime must outlive the sections.
  BundleRuntime& rt = runtime_;
  if (advertised("protocol_template")) {
    // The rows already in status_ fill the section until its stream delivers; the other three
    // sections work the same way.
    add(section<ProtocolTemplateRow, ProtocolTemplateTile>(
        "bundle_status_protocol_templates_section",
        zh ? "协议模板 (protocol_template@1)" : "Protocol templates (protocol_template@1)",
        zh ? "当前无激活的协议模板" : "No protocol templates active",
        [&rt](auto listener) { return rt.subscribeProtocolTemplates(std::move(listener)); }, status_.protocolTemplates,
        compact_, zh, list_));
  }
  if (advertised("packet_template")) {
    add(section<PacketTemplateRow, PacketTemplateTile>(
        "bundle_status_packet_templates_section",
        zh ? "包模板 (packet_template@1)" : "Packet templates (packet_template@1)",
        zh ? "当前无激活的包模板" : "No packet templates active",
        [&rt](auto listener) { return rt.subscribePacketTemplates(std::move(listener)); }, status_.packetTemplates,
        compact_, zh, list_));
  }
  if (advertised("flow_persona")) {
    add(section<FlowPersonaRow, FlowPersonaTile>(
        "bundle_status_flow_personas_section",
        zh ? "流量画像 (flow_persona@1)" : "Flow personas (flow_persona@1)",
        zh ? "当前无激活的流量画像" : "No flow personas active",
        [&rt](auto listener) { return rt.subscribeFlowPersonas(std::move(listener)); }, status_.flowPersonas, compact_,
        zh, list_));
  }
  if (advertised("scenario_policy")) {
    add(section<ScenarioPolicyRow, ScenarioPolicyTile>(
        "bundle_status_scenario_policies_section",
        zh ? "场景策略 (scenario_policy@1)" : "Scenario policies (scenario_policy@1)",
        zh ? "当前无激活的场景策略" : "No scenario policies active",
        [&rt](auto listener) { return rt.subscribeScenarioPolicies(std::move(listener)); }, status_.scenarioPolicies,
        compact_, zh, list_));
  }
  // Reached with no kind advertised, which covers a missing capability as well.
  if (!any) {
    column->addSpacing(16);
    auto* hint = new QLabel(screenText(zh ? "当前客户端未启用 Phase C 协议模板 / 包模板 / 流量画像 / 场景策略 子系统"
                                  : "This app does not advertise the Phase C protocol template / packet template / "
                                    "flow persona / scenario policy subsystems"),
                            list_);
    hint->setObjectName(QStringLiteral("bundle_status_phase_c_unsupported_hint"));
    hint->setWordWrap(true);
    column->addWidget(hint);
  }
  // Takes up spare height, so a short list stays at the top.
  column->addStretch(1);
  frame_->addWidget(list_);
}

}  // namespace kq
