#include "MailRowDelegate.h"

#include <QApplication>
#include <QPainter>

#include "MailListModel.h"

namespace kelvor {

QColor TMailRowDelegate::FrameColour(const QPalette& palette) {
  // Darker than the style's selection colour, so that the frame stands out on
  // the green and red rows as well as on the pale ones.
  return palette.color(QPalette::Active, QPalette::Highlight).darker(160);
}

void TMailRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  QStyleOptionViewItem cell(option);
  initStyleOption(&cell, index);
  const bool selected = cell.state & QStyle::State_Selected;
  // Without the selected state the style fills the cell with its state colour
  // and writes the text in the ordinary text colour.
  cell.state &= ~QStyle::State_Selected;
  const QWidget* widget = cell.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
  if (!selected) return;

  // The columns cannot be moved: the row starts with the sender's address and
  // ends with the registered document.
  const QColor frame = FrameColour(option.palette);
  const QRect r = option.rect;
  painter->save();
  painter->fillRect(QRect(r.left(), r.top(), r.width(), kFrameWidth), frame);
  painter->fillRect(QRect(r.left(), r.bottom() - kFrameWidth + 1, r.width(), kFrameWidth), frame);
  if (index.column() == colFromMail)
    painter->fillRect(QRect(r.left(), r.top(), kFrameWidth, r.height()), frame);
  if (index.column() == colRegDoc)
    painter->fillRect(QRect(r.right() - kFrameWidth + 1, r.top(), kFrameWidth, r.height()), frame);
  painter->restore();
}

}  // namespace kelvor
