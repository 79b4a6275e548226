#pragma once

#include <QStyledItemDelegate>

namespace kelvor {

// Paints the mail grid's cells so that a row keeps its state colour and its
// text colour whether or not it is selected: a selected row is shown by a
// frame in a dark shade of the palette's highlight colour around the whole
// row instead of the style's selection fill, so several selected rows still
// tell which are refused, registered or seen.
class TMailRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Width of the selection frame, in pixels.
  static constexpr int kFrameWidth = 2;
  static QColor FrameColour(const QPalette& palette);
  // The least contrast of the frame against a row's state colour.
  static constexpr double kMinContrast = 3.0;
  static double Contrast(const QColor& a, const QColor& b);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

}  // namespace kelvor
