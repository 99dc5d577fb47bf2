#include "PreviewControls.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

TShapeWidget::TShapeWidget(TShape shape, QWidget* parent) : QWidget(parent), FShape(shape) {}

void TShapeWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double half = FStroke.alpha() ? FStrokeThickness / 2 : 0;
  const QRectF r = QRectF(rect()).adjusted(half, half, -half, -half);
  painter.setBrush(FFill.alpha() ? QBrush(FFill) : Qt::NoBrush);
  painter.setPen(FStroke.alpha() && FStrokeThickness > 0 ? QPen(FStroke, FStrokeThickness) : Qt::NoPen);
  if (FShape == TShape::Ellipse) painter.drawEllipse(r);
  else painter.drawRoundedRect(r, FXRadius, FYRadius);
}

TSwitchWidget::TSwitchWidget(QWidget* parent) : QWidget(parent) {}

void TSwitchWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = track.height() / 2;
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.setBrush(FChecked ? palette().color(QPalette::Highlight) : palette().color(QPalette::Button));
  painter.drawRoundedRect(track, radius, radius);
  const double thumb = track.height() - 4;
  const double x = FChecked ? track.right() - thumb - 2 : track.left() + 2;
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawEllipse(QRectF(x, track.top() + 2, thumb, thumb));
}

TImageWidget::TImageWidget(QWidget* parent) : QWidget(parent) {}

bool TImageWidget::LoadImageData(const std::string& bytes) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // A hostile image may claim a huge size; refuse it before decoding.
  reader.setAllocationLimit(64);
  const QImage image = reader.read();
  if (image.isNull()) return false;
  FPixmap = QPixmap::fromImage(image);
  update();
  return true;
}

void TImageWidget::paintEvent(QPaintEvent*) {
  if (FPixmap.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF source = FPixmap.size();
  QRectF target;
  switch (FWrapMode) {
    case TWrapMode::Stretch: target = rect(); break;
    case TWrapMode::Original: target = QRectF(QPointF(0, 0), source); break;
    case TWrapMode::Center:
      target = QRectF(QPointF((width() - source.width()) / 2, (height() - source.height()) / 2), source);
      break;
    case TWrapMode::Fit:
    case TWrapMode::Place: {
      QSizeF fitted = source.scaled(size(), Qt::KeepAspectRatio);
      if (FWrapMode == TWrapMode::Place && source.width() <= width() && source.height() <= height()) fitted = source;
      target = QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
      break;
    }
  }
  painter.drawPixmap(target, FPixmap, QRectF(QPointF(0, 0), source));
}

TPlaceholderFrame::TPlaceholderFrame(QWidget* parent) : QFrame(parent) {}

void TPlaceholderFrame::SetMissingClassName(const QString& class_name) {
  FMissingClassName = class_name;
  setToolTip(tr("%1 is not available in the preview").arg(class_name));
  update();
}

void TPlaceholderFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DashLine));
  painter.setBrush(QColor(128, 128, 128, 24));
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect().adjusted(4, 2, -4, -2), Qt::AlignCenter | Qt::TextWordWrap, FMissingClassName);
}

TOpacityEffect::TOpacityEffect(QWidget* control, double opacity) : QGraphicsEffect(control), FControl(control), FOpacity(opacity) {}

void TOpacityEffect::draw(QPainter* painter) {
  if (FOpacity <= 0) return;
  // What the painter can show of the control, in the control's own coordinates: its device, less
  // what the painter clips away.
  const QTransform to_device = painter->combinedTransform();
  const QPaintDevice* device = painter->device();
  QRectF visible = to_device.inverted().mapRect(QRectF(0, 0, device->width(), device->height()));
  if (painter->hasClipping()) visible &= painter->clipBoundingRect();
  visible &= QRectF(FControl->rect());
  const QRect area = visible.toAlignedRect();
  if (area.isEmpty()) return;
  const qreal ratio = device->devicePixelRatio();
  QPixmap layer(area.size() * ratio);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    QPainter layer_painter(&layer);
    // Inside an effect the control paints itself as it normally would.
    FControl->render(&layer_painter, QPoint(), QRegion(area), QWidget::DrawChildren);
  }
  painter->save();
  painter->setOpacity(painter->opacity() * FOpacity);
  painter->drawPixmap(area.topLeft(), layer);
  painter->restore();
}

TCaptionPanel::TCaptionPanel(QWidget* parent) : QFrame(parent) {}

void TCaptionPanel::SetCaption(const QString& caption) {
  FCaption = caption;
  update();
}

void TCaptionPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (FCaption.isEmpty()) return;
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  // "&&" is an ampersand, "&x" underlines x, as the designer draws a caption.
  painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextShowMnemonic, FCaption);
}
