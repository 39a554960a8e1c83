#pragma once
// The row views of the phase C sections: one card per protocol template, packet template, flow
// persona or scenario policy, with its id, version and sequence chips, how long it has been
// active, its kind's own value chips and its tag list. A tap anywhere on a card shows the row's
// record. The texts they derive from the rows are plain functions, shared with the tests.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QtWidgets/QFrame>

#include "client/bundles/bundle_records.h"
#include "client/foundation/ui/glyphs.h"

class QVBoxLayout;

namespace kq {

// "Active for 5m", "Active since: unknown", or the raw time when it lies ahead of `nowUnix`.
std::string formatActiveSince(std::int64_t activeSinceUnix, std::int64_t nowUnix, bool chinese);
std::string personaKindLabel(const std::string& kind, bool chinese);
Glyph personaKindIcon(const std::string& kind);
std::string schedulerKindLabel(const std::string& kind, bool chinese);

// A card of one row; the four views below fill its lines.
class PhaseCTile : public QFrame {
 public:
  PhaseCTile(const std::string& key, std::function<void()> onTap, QWidget* parent);

 protected:
  // The id line: the id (or "(no id)"), the "v" and "seq" chips; `under` is a line below the id.
  void addIdLine(const std::string& id, std::int64_t schemaVersion, std::int64_t sequence, bool chinese,
                 const std::string& under = {}, const Glyph* icon = nullptr);
  void addActiveLine(std::int64_t activeSinceUnix, std::int64_t nowUnix, bool chinese);
  void addValueChips(const std::vector<std::pair<std::string, std::string>>& chips);
  void addTags(const std::string& caption, const std::vector<std::string>& tags);
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> onTap_;
  QVBoxLayout* column_;
};

class ProtocolTemplateTile : public PhaseCTile {
 public:
  ProtocolTemplateTile(const ProtocolTemplateRow& row, std::int64_t nowUnix, bool chinese, std::function<void()> onTap,
                       QWidget* parent = nullptr);
};

class PacketTemplateTile : public PhaseCTile {
 public:
  PacketTemplateTile(const PacketTemplateRow& row, std::int64_t nowUnix, bool chinese, std::function<void()> onTap,
                     QWidget* parent = nullptr);
};

class FlowPersonaTile : public PhaseCTile {
 public:
  FlowPersonaTile(const FlowPersonaRow& row, std::int64_t nowUnix, bool chinese, std::function<void()> onTap,
                  QWidget* parent = nullptr);
};

class ScenarioPolicyTile : public PhaseCTile {
 public:
  ScenarioPolicyTile(const ScenarioPolicyRow& row, std::int64_t nowUnix, bool chinese, std::function<void()> onTap,
                     QWidget* parent = nullptr);
};

}  // namespace kq
