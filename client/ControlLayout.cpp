#include "ControlLayout.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMenuBar>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <vector>

#include "FormStream.h"

namespace {

constexpr double kMaxCoordinate = kMaxWindowExtent;

struct TAlignName {
  const char* FName;
  TAlignLayout FAlign;
};
const TAlignName kAlignNames[] = {
    {"None", TAlignLayout::None},         {"Top", TAlignLayout::Top},
    {"Bottom", TAlignLayout::Bottom},     {"Left", TAlignLayout::Left},
    {"Right", TAlignLayout::Right},       {"MostTop", TAlignLayout::MostTop},
    {"MostBottom", TAlignLayout::MostBottom}, {"MostLeft", TAlignLayout::MostLeft},
    {"MostRight", TAlignLayout::MostRight}, {"Client", TAlignLayout::Client},
    {"Contents", TAlignLayout::Contents}, {"Center", TAlignLayout::Center},
    {"HorzCenter", TAlignLayout::HorzCenter}, {"VertCenter", TAlignLayout::VertCenter},
    // Older designers: the same meaning under their own names.
    {"alNone", TAlignLayout::None},       {"alTop", TAlignLayout::Top},
    {"alBottom", TAlignLayout::Bottom},   {"alLeft", TAlignLayout::Left},
    {"alRight", TAlignLayout::Right},     {"alClient", TAlignLayout::Client},
    {"alCustom", TAlignLayout::None},
};


QRect ToRect(const QRectF& r) {
  return QRect(static_cast<int>(std::lround(ClampCoordinate(r.x()))), static_cast<int>(std::lround(ClampCoordinate(r.y()))),
               static_cast<int>(std::lround(std::clamp(r.width(), 0.0, kMaxCoordinate))),
               static_cast<int>(std::lround(std::clamp(r.height(), 0.0, kMaxCoordinate))));
}

std::vector<QWidget*> StreamedChildren(QWidget* container) {
  std::vector<QWidget*> children;
  for (QObject* object : container->children())
    if (auto* widget = qobject_cast<QWidget*>(object); widget && TLayoutInfo::Find(widget) && !widget->isWindow())
      children.push_back(widget);
  return children;
}

int AlignRank(TAlignLayout align) {
  switch (align) {
    case TAlignLayout::MostTop: return 0;
    case TAlignLayout::MostBottom: return 1;
    case TAlignLayout::MostLeft: return 2;
    case TAlignLayout::MostRight: return 3;
    case TAlignLayout::Top: return 4;
    case TAlignLayout::Bottom: return 5;
    case TAlignLayout::Left: return 6;
    case TAlignLayout::Right: return 7;
    default: return 8;
  }
}

// Where a control that follows its anchors sits inside a container of `size`.
QRectF AnchoredRect(const TLayoutInfo& info, const QSizeF& size) {
  QRectF r = info.FDesignRect;
  if (info.FDesignContainerSize.isEmpty()) return r;
  const double dx = size.width() - info.FDesignContainerSize.width();
  const double dy = size.height() - info.FDesignContainerSize.height();
  const bool left = info.FAnchors & akLeft, right = info.FAnchors & akRight;
  const bool top = info.FAnchors & akTop, bottom = info.FAnchors & akBottom;
  if (left && right) r.setWidth(std::max(0.0, r.width() + dx));
  else if (right) r.translate(dx, 0);
  else if (!left) r.translate(dx / 2, 0);
  if (top && bottom) r.setHeight(std::max(0.0, r.height() + dy));
  else if (bottom) r.translate(0, dy);
  else if (!top) r.translate(0, dy / 2);
  return r;
}

// Where a control sits among those of its alignment: the designer stacks controls aligned to the
// top by their designed top, those aligned to the bottom from the bottom up, and so on; controls
// at the same place keep the order of the stream.
double StackPosition(const TLayoutInfo& info) {
  const QRectF& r = info.FDesignRect;
  switch (info.FAlign) {
    case TAlignLayout::Top:
    case TAlignLayout::MostTop: return r.top();
    case TAlignLayout::Bottom:
    case TAlignLayout::MostBottom: return -r.bottom();
    case TAlignLayout::Left:
    case TAlignLayout::MostLeft: return r.left();
    case TAlignLayout::Right:
    case TAlignLayout::MostRight: return -r.right();
    default: return 0;
  }
}

// A control the form hides takes no room: the others close up as they do when the form runs.
bool IsHiddenByForm(const QWidget* widget) {
  return widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->testAttribute(Qt::WA_WState_Hidden);
}

QMenuBar* ShownMenuBar(const QWidget* container) {
  auto* bar = container->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
  return bar && !IsHiddenByForm(bar) ? bar : nullptr;
}

// Puts the container's menu bar on top; the height it takes from the container.
double PlaceMenuBar(QWidget* container, const QSizeF& size) {
  QMenuBar* bar = ShownMenuBar(container);
  if (!bar) return 0;
  const int height = bar->sizeHint().height();
  bar->setGeometry(0, 0, static_cast<int>(std::lround(std::clamp(size.width(), 0.0, kMaxCoordinate))), height);
  return height;
}

struct TChildPlace {
  QWidget* FChild;
  QRectF FRect;  // in the container's designed area, whose top left is (0, 0)
};

// A grid layout's children, in the stream's order, each in the next cell less its margins.
std::vector<TChildPlace> GridPlaces(const std::vector<QWidget*>& children, const TLayoutInfo& grid, const QRectF& area) {
  const QSizeF cell = grid.FGridCellSize;
  std::vector<TChildPlace> places;
  places.reserve(children.size());
  QPointF at = area.topLeft();
  for (QWidget* child : children) {
    const QRectF r = QRectF(at, cell).marginsRemoved(TLayoutInfo::Find(child)->FMargins);
    places.push_back({child, QRectF(ClampCoordinate(r.x()), ClampCoordinate(r.y()), std::clamp(r.width(), 0.0, kMaxCoordinate),
                                    std::clamp(r.height(), 0.0, kMaxCoordinate))});
    if (grid.FGridByColumns) {
      at.ry() += cell.height();
      if (at.y() + cell.height() > area.bottom() + 0.5) at = QPointF(at.x() + cell.width(), area.top());
    } else {
      at.rx() += cell.width();
      if (at.x() + cell.width() > area.right() + 0.5) at = QPointF(area.left(), at.y() + cell.height());
    }
    // Cells past the largest window are never seen.
    if (std::abs(at.x()) > kMaxCoordinate || std::abs(at.y()) > kMaxCoordinate) at = area.topLeft();
  }
  return places;
}

// Where each streamed child of `container` goes when its designed area has `size` and a menu bar
// of `menu_height` above it.
std::vector<TChildPlace> ChildPlaces(QWidget* container, const QSizeF& size, double menu_height) {
  const TLayoutInfo* own = TLayoutInfo::Find(container);
  const QMarginsF padding = own ? own->FPadding : QMarginsF();
  const QSizeF client_size(size.width(), std::max(0.0, size.height() - menu_height));
  const QRectF whole(QPointF(0, menu_height), client_size);
  QRectF free = whole.marginsRemoved(padding);

  std::vector<QWidget*> children = StreamedChildren(container);
  std::erase_if(children, IsHiddenByForm);
  if (own && !own->FGridCellSize.isEmpty()) return GridPlaces(children, *own, free);
  std::stable_sort(children.begin(), children.end(), [](QWidget* a, QWidget* b) {
    const TLayoutInfo& x = *TLayoutInfo::Find(a);
    const TLayoutInfo& y = *TLayoutInfo::Find(b);
    const int x_rank = AlignRank(x.FAlign), y_rank = AlignRank(y.FAlign);
    if (x_rank != y_rank) return x_rank < y_rank;
    return StackPosition(x) < StackPosition(y);
  });
  std::vector<TChildPlace> places;
  places.reserve(children.size());
  for (QWidget* child : children) {
    const TLayoutInfo& info = *TLayoutInfo::Find(child);
    const QMarginsF& m = info.FMargins;
    const double w = info.FDesignRect.width(), h = info.FDesignRect.height();
    QRectF r;
    switch (info.FAlign) {
      case TAlignLayout::Top:
      case TAlignLayout::MostTop:
        r = QRectF(free.left() + m.left(), free.top() + m.top(), free.width() - m.left() - m.right(), h);
        free.setTop(free.top() + h + m.top() + m.bottom());
        break;
      case TAlignLayout::Bottom:
      case TAlignLayout::MostBottom:
        r = QRectF(free.left() + m.left(), free.bottom() - m.bottom() - h, free.width() - m.left() - m.right(), h);
        free.setBottom(free.bottom() - h - m.top() - m.bottom());
        break;
      case TAlignLayout::Left:
      case TAlignLayout::MostLeft:
        r = QRectF(free.left() + m.left(), free.top() + m.top(), w, free.height() - m.top() - m.bottom());
        free.setLeft(free.left() + w + m.left() + m.right());
        break;
      case TAlignLayout::Right:
      case TAlignLayout::MostRight:
        r = QRectF(free.right() - m.right() - w, free.top() + m.top(), w, free.height() - m.top() - m.bottom());
        free.setRight(free.right() - w - m.left() - m.right());
        break;
      case TAlignLayout::Client: r = free.marginsRemoved(m); break;
      case TAlignLayout::Contents: r = whole.marginsRemoved(m); break;
      case TAlignLayout::Center: r = QRectF(free.center().x() - w / 2, free.center().y() - h / 2, w, h); break;
      case TAlignLayout::HorzCenter:
        r = QRectF(free.center().x() - w / 2, free.top() + m.top(), w, free.height() - m.top() - m.bottom());
        break;
      case TAlignLayout::VertCenter:
        r = QRectF(free.left() + m.left(), free.center().y() - h / 2, free.width() - m.left() - m.right(), h);
        break;
      case TAlignLayout::None: r = AnchoredRect(info, client_size).translated(0, menu_height); break;
    }
    places.push_back({child, QRectF(ClampCoordinate(r.x()), ClampCoordinate(r.y()), std::clamp(r.width(), 0.0, kMaxCoordinate),
                                    std::clamp(r.height(), 0.0, kMaxCoordinate))});
  }
  return places;
}

// How far the children of `container`, its designed area having `size`, reach out of that area,
// their own children included; nothing for a container that clips them. Each child's own reach
// is kept in its layout info, where placing it finds it.
QMarginsF MeasureOverflow(QWidget* container, const QSizeF& size) {
  const TLayoutInfo* own = TLayoutInfo::Find(container);
  if (!own || own->FClipsChildren) return {};
  QRectF extent(QPointF(0, 0), size);
  for (const TChildPlace& place : ChildPlaces(container, size, 0)) {
    TLayoutInfo* info = TLayoutInfo::Find(place.FChild);
    info->FOverflow = MeasureOverflow(place.FChild, place.FRect.size());
    extent |= place.FRect.marginsAdded(info->FOverflow);
  }
  const auto reach = [](double d) { return std::clamp(d, 0.0, kMaxCoordinate); };
  return QMarginsF(reach(-extent.left()), reach(-extent.top()), reach(extent.right() - size.width()),
                   reach(extent.bottom() - size.height()));
}

// Places every streamed child of `container`, which now has `size`. A child whose own children
// reach out of it (the newer framework draws them there unless it is told to clip) is made that
// much larger, its designed area where it was.
void ArrangeChildren(QWidget* container, const QSizeF& size) {
  const TLayoutInfo* own = TLayoutInfo::Find(container);
  const QMarginsF overflow = own ? own->FOverflow : QMarginsF();
  const QSizeF design_size(std::max(0.0, size.width() - overflow.left() - overflow.right()),
                           std::max(0.0, size.height() - overflow.top() - overflow.bottom()));
  const double menu_height = PlaceMenuBar(container, size);
  for (const TChildPlace& place : ChildPlaces(container, design_size, menu_height)) {
    TLayoutInfo* info = TLayoutInfo::Find(place.FChild);
    info->FOverflow = MeasureOverflow(place.FChild, place.FRect.size());
    place.FChild->setGeometry(ToRect(place.FRect.translated(overflow.left(), overflow.top()).marginsAdded(info->FOverflow)));
  }
}

// Re-places a container's children on every resize.
class TContainerWatcher : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize)
      if (auto* widget = qobject_cast<QWidget*>(watched))
        ArrangeChildren(widget, static_cast<QResizeEvent*>(event)->size());
    return false;
  }
};

}  // namespace

QRect DesignArea(const QWidget* control) {
  const TLayoutInfo* info = TLayoutInfo::Find(control);
  if (!info) return control->rect();
  const QMarginsF& o = info->FOverflow;
  return control->rect().marginsRemoved(QMargins(static_cast<int>(std::lround(o.left())), static_cast<int>(std::lround(o.top())),
                                                 static_cast<int>(std::lround(o.right())), static_cast<int>(std::lround(o.bottom()))));
}

int MenuBarHeight(const QWidget* container) {
  const QMenuBar* bar = ShownMenuBar(container);
  return bar ? bar->sizeHint().height() : 0;
}

double ClampCoordinate(double value) {
  if (!std::isfinite(value)) return 0;
  return std::clamp(value, -kMaxCoordinate, kMaxCoordinate);
}

bool ParseAlignLayout(const std::string& ident, TAlignLayout& align) {
  const std::string name = LastSegment(ident);
  for (const auto& entry : kAlignNames)
    if (SameText(name, entry.FName)) {
      align = entry.FAlign;
      return true;
    }
  // The designer knows more ways to align (Scale, Fit, ...); the preview leaves those in place.
  align = TAlignLayout::None;
  return false;
}

TLayoutInfo::TLayoutInfo(QWidget* control) : QObject(control) { setObjectName(QStringLiteral("layoutInfo")); }

TLayoutInfo* TLayoutInfo::Of(QWidget* control) {
  if (auto* info = Find(control)) return info;
  return new TLayoutInfo(control);
}

TLayoutInfo* TLayoutInfo::Find(const QWidget* control) {
  return control->findChild<TLayoutInfo*>(QString(), Qt::FindDirectChildrenOnly);
}

void ArrangeTree(QWidget* container, const QSizeF& size) {
  ArrangeChildren(container, size);
  for (QWidget* child : StreamedChildren(container)) ArrangeTree(child, child->size());
}

void WatchContainer(QWidget* container) {
  static TContainerWatcher* watcher = nullptr;
  if (!watcher) watcher = new TContainerWatcher(qApp);
  container->removeEventFilter(watcher);
  container->installEventFilter(watcher);
}

bool SameText(const std::string& a, const char* b) {
  return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

std::string LastSegment(const std::string& ident) {
  const auto dot = ident.rfind('.');
  return dot == std::string::npos ? ident : ident.substr(dot + 1);
}
