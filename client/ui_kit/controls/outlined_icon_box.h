#pragma once
// A square box with a 1-pixel outline, rounded corners and one glyph centred in it: the chat page's
// back button. The colours come from the caller's palette (the screen that builds it is rebuilt when
// the theme switches). The back arrow points the other way in right-to-left layouts.
#include <QtWidgets/QWidget>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/theme/colors.h"

namespace kq {

struct OutlinedIconBoxLook {
  Glyph icon = Glyph::back;
  Color iconColor = kBlack;
  Color fillColor = kWhite;
  Color borderColor = kBlack;
  int boxSize = 40;
  int iconSize = 20;
  qreal cornerRadius = 12;
};

class OutlinedIconBox : public QWidget {
 public:
  using Look = OutlinedIconBoxLook;

  explicit OutlinedIconBox(Look look, QWidget* parent = nullptr);

  const Look& look() const { return look_; }
  // Whether the glyph is drawn flipped: the back arrow in a right-to-left layout.
  bool mirrored() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
};

}  // namespace kq
