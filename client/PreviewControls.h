// Widgets of our own for streamed classes that Qt has no direct match for.
#pragma once

#include <QColor>
#include <QFrame>
#include <QGraphicsEffect>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <vector>

// Rectangles, rounded rectangles and ellipses: a fill and an outline.
class TShapeWidget : public QWidget {
 public:
  enum class TShape { Rectangle, Ellipse };
  TShapeWidget(TShape shape, QWidget* parent);

  TShape FShape;
  QColor FFill{Qt::white};
  QColor FStroke{Qt::black};
  double FStrokeThickness = 1;
  double FXRadius = 0;
  double FYRadius = 0;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// An on/off switch drawn as a track with a thumb.
class TSwitchWidget : public QWidget {
 public:
  explicit TSwitchWidget(QWidget* parent);
  bool FChecked = false;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// An image with the designer's wrap modes.
class TImageWidget : public QWidget {
 public:
  enum class TWrapMode { Fit, Stretch, Original, Center, Place };
  explicit TImageWidget(QWidget* parent);

  // Decodes PNG (or another format Qt reads) data from the stream; false when it cannot.
  bool LoadImageData(const std::string& bytes);
  void SetImage(const QImage& image);
  // The older designer's placement: top left at its own size unless told to center, stretch
  // or shrink the picture to the control (keeping its proportions).
  void SetOlderPlacement(bool center, bool stretch, bool proportional);

  // The picture's own size: what an image that sizes itself to its picture takes.
  QSize sizeHint() const override { return FPixmap.isNull() ? QWidget::sizeHint() : FPixmap.deviceIndependentSize().toSize(); }

  QPixmap FPixmap;
  TWrapMode FWrapMode = TWrapMode::Fit;
  bool FCentered = true;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Stands in for a component whose class the client does not have: a dashed frame with the name
// of the missing class, so the developer sees where it sits on the form.
class TPlaceholderFrame : public QFrame {
 public:
  explicit TPlaceholderFrame(QWidget* parent);
  void SetMissingClassName(const QString& class_name);
  QString MissingClassName() const { return FMissingClassName; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString FMissingClassName;
};

// Draws a control at a given opacity. Only the part of the control that the painter can show is
// rendered into the intermediate picture, so a control declared far larger than any window costs
// what the window shows of it, not what it claims to be; and the intermediate pictures of one
// paint share a fixed budget, past which controls are drawn at their opacity without one, so
// translucent controls nested in each other or side by side cost a bounded amount whatever
// their number.
class TOpacityEffect : public QGraphicsEffect {
 public:
  TOpacityEffect(QWidget* control, double opacity);
  double Opacity() const { return FOpacity; }

 protected:
  void draw(QPainter* painter) override;

 private:
  QWidget* FControl;
  double FOpacity;
};

// A panel of the older designer: a frame with its caption drawn in the middle.
class TCaptionPanel : public QFrame {
 public:
  explicit TCaptionPanel(QWidget* parent);
  void SetCaption(const QString& caption);
  QString Caption() const { return FCaption; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString FCaption;
};

// The older designer's bevel: a box, a frame or one line, lowered or raised, in the colours of a
// three-dimensional edge.
class TBevelWidget : public QWidget {
 public:
  enum class TShape { Box, Frame, TopLine, BottomLine, LeftLine, RightLine, Spacer };
  explicit TBevelWidget(QWidget* parent);

  TShape FShape = TShape::Box;
  bool FRaised = false;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The older designer's up-down control: two arrow buttons, one above the other or side by side.
class TUpDownWidget : public QWidget {
 public:
  explicit TUpDownWidget(QWidget* parent);
  bool FHorizontal = false;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The older designer's radio group: a group box whose items are radio buttons in columns, placed
// as the designer places them (the columns share the width, the rows the height below the title).
// The items are drawn, not made widgets: a hostile stream may list thousands.
class TRadioGroupWidget : public QGroupBox {
 public:
  explicit TRadioGroupWidget(QWidget* parent);

  QStringList FItems;
  int FColumns = 1;
  int FItemIndex = -1;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
