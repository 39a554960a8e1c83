/*
 * Keeps the latest rows and an expanded flag, and redraws header and body from those two whenever
 * either changes. A header click flips the flag and a stream callback replaces the rows; both then
 * go through the same render step. The row widgets and the record JSON come from callables given
 * by the owner, so the template itself knows nothing of the row type.
 */
#pragma once
// A collapsible section of one phase C payload kind: its header names the kind and counts its
// rows ("Loading" until the core reports the kind); expanded, it lists one row view per row, and a
// tap on a row shows the row's whole record as indented JSON. It follows the kind's row stream.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/foundation/async/observable.h"

namespace kq {

// The section's texts and its details dialog, shared by every kind.
struct PhaseCTexts {
  static std::string countText(const std::optional<std::size_t>& rows, bool chinese);
  static std::string loadingText(bool chinese);
  // Shows the record as JSON indented by two blanks in the "Details" dialog.
  static void showDetails(QWidget* context, const nlohmann::ordered_json& record, bool chinese);
};

template <typename T>
class PhaseCSection : public QFrame {
 public:
  using Rows = std::optional<std::vector<T>>;
  using Subscribe = std::function<Subscription(std::function<void(const Rows&)>)>;
  using RowBuilder = std::function<QWidget*(const T& row, std::function<void()> onTap, QWidget* parent)>;

  PhaseCSection(std::string key, std::string title, Subscribe changes, Rows initialRows, RowBuilder rowBuilder,
                std::function<nlohmann::ordered_json(const T&)> detailOf, std::string emptyText, bool compact,
                bool chinese, QWidget* parent = nullptr)
      : QFrame(parent), title_(std::move(title)), rows_(std::move(initialRows)), rowBuilder_(std::move(rowBuilder)),
        detailOf_(std::move(detailOf)), emptyText_(std::move(emptyText)), chinese_(chinese) {
    // The key becomes the section's object name.
    setObjectName(QString::fromStdString(key));
    auto* surface = new QVBoxLayout(this);
    surface->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("phase_c_status_surface"));
    surface->addWidget(frame);
    column_ = new QVBoxLayout(frame);
    const int inset = compact ? 12 : 16;
    column_->setContentsMargins(inset, inset, inset, inset);
    column_->setSpacing(8);
    header_ = new QPushButton(frame);
    header_->setObjectName(QStringLiteral("phase_c_expand_header"));
    header_->setCheckable(true);
    header_->setMinimumHeight(48);
    // The flag, not the button's own checked state, decides what is drawn. The render step copies
    // it back with setChecked, which emits no clicked signal and so cannot re-enter this handler.
    connect(header_, &QPushButton::clicked, this, [this] {
      expanded_ = !expanded_;
      render();
    });
    column_->addWidget(header_);
    // Subscribed only once column_ and header_ exist, because the callback renders into them and
    // may come at any time from here on.
    subscription_ = changes([this](const Rows& rows) {
      rows_ = rows;
      render();
    });
    // Draws the initial rows, so the header has its text even if the stream has not delivered
    // anything yet.
    render();
  }

  bool expanded() const { return expanded_; }
  const Rows& rows() const { return rows_; }

 private:
  // Updates the header, then drops the old body and builds a new one if expanded. A collapsed
  // section therefore holds no row widgets, and its header still follows the count.
  void render() {
    const std::optional<std::size_t> count = rows_ ? std::optional<std::size_t>(rows_->size()) : std::nullopt;
    const std::string countText = PhaseCTexts::countText(count, chinese_);
    header_->setText(QString::fromStdString(title_ + "   " + countText) + (expanded_ ? QStringLiteral("  ▴") : QStringLiteral("  ▾")));
    header_->setAccessibleName(QString::fromStdString(title_ + ", " + countText));
    header_->setChecked(expanded_);
    if (body_) {
      // Hidden at once so old and new rows are not seen together. Deletion is deferred so that a
      // row whose event handler is still running is not destroyed beneath it.
      body_->hide();
      body_->deleteLater();
      body_ = nullptr;
    }
    if (!expanded_) return;
    body_ = new QWidget(header_->parentWidget());
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(6);
    if (!rows_ || rows_->empty()) {
      // Only a missing value gives the loading text; a reported but empty list gives emptyText_.
      auto* text = new QLabel(QString::fromStdString(rows_ ? emptyText_ : PhaseCTexts::loadingText(chinese_)), body_);
      text->setObjectName(QStringLiteral("phase_c_status_text"));
      body->addWidget(text);
    } else {
      auto* rowsColumn = new QWidget(body_);
      rowsColumn->setObjectName(QStringLiteral("phase_c_rows_column"));
      auto* list = new QVBoxLayout(rowsColumn);
      list->setContentsMargins(0, 0, 0, 0);
      list->setSpacing(6);
      for (const T& row : *rows_) {
        nlohmann::ordered_json detail = detailOf_(row);
        // The tap handler holds its own copy of the JSON, since rows_ may be replaced while it
        // lives. The dialog hangs on the section, not on the row widget, which the next render
        // discards.
        list->addWidget(rowBuilder_(row, [this, detail] { PhaseCTexts::showDetails(this, detail, chinese_); }, rowsColumn));
      }
      body->addWidget(rowsColumn);
    }
    column_->addWidget(body_);
  }

  std::string title_;
  Rows rows_;
  RowBuilder rowBuilder_;
  std::function<nlohmann::ordered_json(const T&)> detailOf_;
  std::string emptyText_;
  bool chinese_;
  bool expanded_ = false;
  QVBoxLayout* column_ = nullptr;
  QPushButton* header_ = nullptr;
  // Null while collapsed; otherwise the body now shown, a child of the inner frame.
  QWidget* body_ = nullptr;
  // Declared last and so destroyed first, before the members its callback uses.
  Subscription subscription_;
};

}  // namespace kq
