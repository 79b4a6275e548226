#include "MailRowDelegate.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <algorithm>
#include <cmath>

#include "MailListModel.h"

namespace kelvor {

namespace {

// Relative luminance and contrast ratio as WCAG 2 defines them.
double Luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

double TMailRowDelegate::Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor TMailRowDelegate::FrameColour(const QPalette& palette) {
  // A dark shade of the style's selection colour, dark enough to stand out
  // on the green and red rows as well as on the pale ones.
  QColor frame = palette.color(QPalette::Active, QPalette::Highlight).darker(160);
  for (int i = 0; i < 12; ++i) {
    if (Contrast(frame, kRegisteredColour) >= kMinContrast &&
        Contrast(frame, kRefusedColour) >= kMinContrast)
      return frame;
    frame = frame.darker(130);
  }
  return Qt::black;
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
  // The view has filled a selected row's panel with the selection colour
  // already; a row without a state colour gets its own background back.
  if (selected && cell.backgroundBrush.style() == Qt::NoBrush)
    painter->fillRect(option.rect, option.palette.brush(QPalette::Base));
  style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
  if (!selected) return;

  // The row's ends are its first and last shown columns, wherever the user
  // moved them.
  int first = colFromMail, last = colRegDoc;
  if (const auto* view = qobject_cast<const QTableView*>(widget)) {
    const QHeaderView* header = view->horizontalHeader();
    first = last = -1;
    for (int v = 0; v < header->count(); ++v) {
      const int logical = header->logicalIndex(v);
      if (header->isSectionHidden(logical)) continue;
      if (first < 0) first = logical;
      last = logical;
    }
  }
  const QColor frame = FrameColour(option.palette);
  const QRect r = option.rect;
  painter->save();
  painter->fillRect(QRect(r.left(), r.top(), r.width(), kFrameWidth), frame);
  painter->fillRect(QRect(r.left(), r.bottom() - kFrameWidth + 1, r.width(), kFrameWidth), frame);
  if (index.column() == first)
    painter->fillRect(QRect(r.left(), r.top(), kFrameWidth, r.height()), frame);
  if (index.column() == last)
    painter->fillRect(QRect(r.right() - kFrameWidth + 1, r.top(), kFrameWidth, r.height()), frame);
  painter->restore();
}

}  // namespace kelvor
