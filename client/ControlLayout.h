// Designer-style placement of streamed controls: each control keeps its designed rectangle,
// alignment, margins, padding and anchors, and its container re-places its children whenever it
// is resized, so a form keeps the shape its designer gave it at any window size.
#pragma once

#include <QMarginsF>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <string>

enum class TAlignLayout {
  None, Top, Bottom, Left, Right, MostTop, MostBottom, MostLeft, MostRight,
  Client, Contents, Center, HorzCenter, VertCenter,
};

// Names of the stream compared as the designers compare them: ignoring case.
bool SameText(const std::string& a, const char* b);
// The part of an identifier after its type prefix: "TAlignLayout.Client" -> "Client".
std::string LastSegment(const std::string& ident);

// Parses "Client", "alClient", "TAlignLayout.Client" and the like; false for an unknown name.
bool ParseAlignLayout(const std::string& ident, TAlignLayout& align);

enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// The layout data of one streamed control; a child object of its widget.
class TLayoutInfo : public QObject {
  Q_OBJECT
 public:
  explicit TLayoutInfo(QWidget* control);

  // The info of `control`, created with the defaults on first use.
  static TLayoutInfo* Of(QWidget* control);
  static TLayoutInfo* Find(const QWidget* control);

  QRectF FDesignRect{0, 0, 100, 30};
  TAlignLayout FAlign = TAlignLayout::None;
  QMarginsF FMargins;
  QMarginsF FPadding;
  unsigned FAnchors = akLeft | akTop;
  // The size the container had in the designer, against which anchors are kept.
  QSizeF FDesignContainerSize;
  // False for a container of the newer framework that draws its children where they are, also
  // outside itself (it clips them only when told to).
  bool FClipsChildren = true;
  // How far its children reach out of the control's designed area on each side; the control is
  // that much larger than designed and draws its own face in the designed area alone.
  QMarginsF FOverflow;
  // A grid layout's cell size (empty for any other container), and whether it fills its cells
  // column by column rather than row by row.
  QSizeF FGridCellSize;
  bool FGridByColumns = false;
};

// Places the streamed children of `container` inside `container_size` and does the same, depth
// first, for every container below it. `design_size` is the container's own designed size.
void ArrangeTree(QWidget* container, const QSizeF& design_size);

// The part of `control` that is its own: all of it but what it holds for children outside it.
QRect DesignArea(const QWidget* control);

// The height of the menu bar above the container's client area (a form's main menu); 0 without.
int MenuBarHeight(const QWidget* container);

// Keeps the children of `container` placed whenever it is resized.
void WatchContainer(QWidget* container);

// The largest window the preview makes. Geometry from the stream is hostile: every position and
// size is kept within what such a window can show, so no control costs more than the window.
inline constexpr double kMaxWindowExtent = 4096;
double ClampCoordinate(double value);
