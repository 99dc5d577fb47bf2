// Widgets of our own for streamed classes that Qt has no direct match for.
#pragma once

#include <QColor>
#include <QFrame>
#include <QGraphicsEffect>
#include <QPixmap>
#include <QWidget>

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

  QPixmap FPixmap;
  TWrapMode FWrapMode = TWrapMode::Fit;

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
// what the window shows of it, not what it claims to be.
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
