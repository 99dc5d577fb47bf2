/*
 * Custom-painted widgets for streamed controls that Qt lacks. Most draw straight from public F
 * fields at paint time; the Set methods shown store their value and call update(). TImageWidget
 * decodes its picture through DecodeGraphicData and places it by a wrap mode inside the area
 * DesignArea gives. TOpacityEffect draws its control into an offscreen layer and composites it at
 * its opacity. All such layers within one paint draw on one pixel budget, kept in file-scope
 * variables and reset by a zero-delay timer once the event loop runs again.
 */
#include "PreviewControls.h"

#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QStyleOption>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "ControlLayout.h"
#include "PictureData.h"

TShapeWidget::TShapeWidget(TShape shape, QWidget* parent) : QWidget(parent), FShape(shape) {}

void TShapeWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on the path it strokes, so the shape is inset by half the stroke to keep the
  // outline inside the area: a thickness of 4 insets 2 on each side. An invisible stroke insets
  // nothing.
  const double half = FStroke.alpha() ? FStrokeThickness / 2 : 0;
  const QRectF r = QRectF(DesignArea(this)).adjusted(half, half, -half, -half);
  painter.setBrush(FFill.alpha() ? QBrush(FFill) : Qt::NoBrush);
  // A zero-width QPen would still draw a one-pixel cosmetic line, so a thickness of zero or less
  // gets no pen at all.
  painter.setPen(FStroke.alpha() && FStrokeThickness > 0 ? QPen(FStroke, FStrokeThickness) : Qt::NoPen);
  if (FShape == TShape::Ellipse) painter.drawEllipse(r);
  else painter.drawRoundedRect(r, FXRadius, FYRadius);
}

TSwitchWidget::TSwitchWidget(QWidget* parent) : QWidget(parent) {}

void TSwitchWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A one-pixel inset keeps the one-pixel border from being clipped at the widget's edge.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = track.height() / 2;
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.setBrush(FChecked ? palette().color(QPalette::Highlight) : palette().color(QPalette::Button));
  painter.drawRoundedRect(track, radius, radius);
  // The thumb sits 2 pixels inside the track: a 20-pixel-high widget has an 18-pixel track and a
  // 14-pixel thumb, at left + 2 when off and right − 16 when on.
  const double thumb = track.height() - 4;
  const double x = FChecked ? track.right() - thumb - 2 : track.left() + 2;
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawEllipse(QRectF(x, track.top() + 2, thumb, thumb));
}

TImageWidget::TImageWidget(QWidget* parent) : QWidget(parent) {}

bool TImageWidget::LoadImageData(const std::string& bytes) {
  // DecodeGraphicData accepts the file with or without a four-byte size before it. On failure the
  // previous pixmap is kept.
  const QImage image = DecodeGraphicData(bytes);
  if (image.isNull()) return false;
  SetImage(image);
  return true;
}

void TImageWidget::SetImage(const QImage& image) {
  FPixmap = QPixmap::fromImage(image);
  update();
}

void TImageWidget::SetOlderPlacement(bool center, bool stretch, bool proportional) {
  FCentered = center;
  // Stretch with proportional gives Fit, stretch alone gives Stretch, proportional alone gives
  // Place (shrink only), and neither gives Center or Original. FCentered also decides whether Fit
  // and Place are centred.
  if (stretch) FWrapMode = proportional ? TWrapMode::Fit : TWrapMode::Stretch;
  else if (proportional) FWrapMode = TWrapMode::Place;
  else FWrapMode = center ? TWrapMode::Center : TWrapMode::Original;
  update();
}

void TImageWidget::paintEvent(QPaintEvent*) {
  if (FPixmap.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Children reaching out of the image make it larger than designed; the picture stays in the
  // designed area.
  const QRect area = DesignArea(this);
  // From here on, targets are relative to the design area's top left.
  painter.translate(area.topLeft());
  const double width = area.width(), height = area.height();
  const QSizeF size(width, height);
  const QSizeF source = FPixmap.size();
  QRectF target;
  switch (FWrapMode) {
    case TWrapMode::Stretch: target = QRectF(QPointF(0, 0), size); break;
    case TWrapMode::Original: target = QRectF(QPointF(0, 0), source); break;
    case TWrapMode::Center:
      // A picture larger than the area gets negative offsets, so it is cropped equally on both
      // sides: a 200-wide picture in a 100-wide area starts at −50.
      target = QRectF(QPointF((width - source.width()) / 2, (height - source.height()) / 2), source);
      break;
    case TWrapMode::Fit:
    case TWrapMode::Place: {
      QSizeF fitted = source.scaled(size, Qt::KeepAspectRatio);
      // Place only shrinks. A 50×50 picture in a 100×80 area stays 50×50, where Fit would make it
      // 80×80.
      if (FWrapMode == TWrapMode::Place && source.width() <= width && source.height() <= height) fitted = source;
      const QPointF origin = FCentered ? QPointF((width - fitted.width()) / 2, (height - fitted.height()) / 2) : QPointF();
      target = QRectF(origin, fitted);
      break;
    }
  }
  painter.drawPixmap(target, FPixmap, QRectF(QPointF(0, 0), source));
}

TPlaceholderFrame::TPlaceholderFrame(QWidget* parent) : QFrame(parent) {}

void TPlaceholderFrame::SetMissingClassName(const QString& class_name) {
  FMissingClassName = class_name;
  // The text goes through tr so it can be translated.
  setToolTip(tr("%1 is not available in the preview").arg(class_name));
  update();
}

void TPlaceholderFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DashLine));
  painter.setBrush(QColor(128, 128, 128, 24));
  // Half-pixel insets put the one-pixel dashed lines on pixel centres inside the widget.
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect().adjusted(4, 2, -4, -2), Qt::AlignCenter | Qt::TextWordWrap, FMissingClassName);
}

namespace {

// The pixels of intermediate pictures that translucent controls may take in one paint of the
// window (16 MB of them). Controls nested in each other each hold one while they are drawn, and
// siblings take one each. A layer that does not fit in what is left is made smaller, at most half
// of what is left (but never below kMinLayerPixels), and drawn enlarged: past the budget
// translucent controls come out blurred, never unbounded in memory or time.
constexpr qint64 kLayerBudgetPixels = 4096LL * 1024;
// Each layer is granted at least this many pixels, even after the budget is spent.
constexpr qint64 kMinLayerPixels = 128 * 128;
// Pixels already granted in this paint. Shared by every TOpacityEffect.
qint64 g_layer_pixels_taken = 0;
// Ensures only one renewal timer is queued per paint.
bool g_budget_renewal_pending = false;

// The scale at which a layer of `pixels` is drawn, taking its pixels from this paint's budget.
// The budget is renewed once the event loop is back, after the paint.
double TakeLayerBudget(qint64 pixels) {
  // The first grant of a paint schedules the reset.
  if (!g_budget_renewal_pending) {
    g_budget_renewal_pending = true;
    QTimer::singleShot(0, [] {
      g_layer_pixels_taken = 0;
      g_budget_renewal_pending = false;
    });
  }
  const qint64 left = kLayerBudgetPixels - g_layer_pixels_taken;
  // Example: with 4,000,000 of 4,194,304 taken, 194,304 are left. A request for 1,000,000 gets
  // max(97,152, 16,384) = 97,152, so the layer is drawn at scale √0.097152 ≈ 0.31. A request at or
  // below kMinLayerPixels always gets scale 1.
  const qint64 granted = pixels <= left ? pixels : std::max(left / 2, kMinLayerPixels);
  g_layer_pixels_taken += std::min(pixels, granted);
  // The square root is used because the scale is applied to both width and height.
  return granted >= pixels ? 1.0 : std::sqrt(static_cast<double>(granted) / static_cast<double>(pixels));
}

}  // namespace

TOpacityEffect::TOpacityEffect(QWidget* control, double opacity) : QGraphicsEffect(control), FControl(control), FOpacity(opacity) {}

void TOpacityEffect::draw(QPainter* painter) {
  // At zero or less opacity the control is not drawn at all.
  if (FOpacity <= 0) return;
  // What the painter can show of the control, in the control's own coordinates: its device, less
  // what the painter clips away.
  const QTransform to_device = painter->combinedTransform();
  const QPaintDevice* device = painter->device();
  // The device's rectangle is mapped back through the inverse transform into the control's
  // coordinates.
  QRectF visible = to_device.inverted().mapRect(QRectF(0, 0, device->width(), device->height()));
  if (painter->hasClipping()) visible &= painter->clipBoundingRect();
  visible &= QRectF(FControl->rect());
  // Rounds outward, so partly visible pixels are still rendered.
  const QRect area = visible.toAlignedRect();
  if (area.isEmpty()) return;
  const qreal ratio = device->devicePixelRatio();
  // The layer's size in device pixels, which is what the budget counts.
  const QSize full_size = area.size() * ratio;
  const double scale = TakeLayerBudget(static_cast<qint64>(full_size.width()) * full_size.height());
  // Never below 1×1, however small the granted scale makes it.
  QPixmap layer(QSize(std::max(1, static_cast<int>(full_size.width() * scale)), std::max(1, static_cast<int>(full_size.height() * scale))));
  layer.fill(Qt::transparent);
  {
    QPainter layer_painter(&layer);
    // Scaling lets the control paint in its own logical coordinates onto the reduced, device-pixel
    // layer. Rendering with only DrawChildren adds no window background, so unpainted pixels stay
    // transparent.
    layer_painter.scale(ratio * scale, ratio * scale);
    // Inside an effect the control paints itself as it normally would.
    FControl->render(&layer_painter, QPoint(), QRegion(area), QWidget::DrawChildren);
  }
  painter->save();
  // Multiplying compounds nested effects: 0.5 inside 0.5 shows at 0.25.
  painter->setOpacity(painter->opacity() * FOpacity);
  // A reduced layer is enlarged here, so smoothing softens it rather than showing blocks.
  if (scale < 1) painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawPixmap(QRectF(area), layer, QRectF(layer.rect()));
  // Restores the painter so the opacity and render hint do not carry over to later drawing.
  painter->restore();
}

TCaptionPanel::TCaptionPanel(QWidget* parent) : QFrame(parent) {}

void TCaptionPanel::SetCaption(const QString& caption) {
  FCaption = caption;
  update();
}

void TCaptionPanel::paintEvent(QPaintEvent* event) {
  // The frame draws its border first, and the caption goes over it.
  QFrame::paintEvent(event);
  if (FCaption.isEmpty()) return;
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  // "&&" is an ampersand, "&x" underlines x, as the designer draws a caption.
  painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextShowMnemonic, FCaption);
}

TBevelWidget::TBevelWidget(QWidget* parent) : QWidget(parent) {}

void TBevelWidget::paintEvent(QPaintEvent*) {
  if (FShape == TShape::Spacer) return;
  QPainter painter(this);
  const QColor dark = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
  const QColor first = FRaised ? light : dark, second = FRaised ? dark : light;
  // Indices of the last pixel column and row.
  const int right = width() - 1, bottom = height() - 1;
  const auto line = [&](const QColor& color, int x1, int y1, int x2, int y2) {
    painter.setPen(color);
    painter.drawLine(x1, y1, x2, y2);
  };
  switch (FShape) {
    case TShape::Box:  // the upper left edges in one colour, the lower right in the other
      line(first, 0, 0, right, 0), line(first, 0, 0, 0, bottom);
      line(second, right, 0, right, bottom), line(second, 0, bottom, right, bottom);
      break;
    case TShape::Frame:  // a groove: two rectangles, one pixel apart
      painter.setPen(first), painter.drawRect(0, 0, right - 1, bottom - 1);
      // The second rectangle is shifted by one pixel. FRaised decides whether the pair reads as a
      // groove or a ridge.
      painter.setPen(second), painter.drawRect(1, 1, right - 1, bottom - 1);
      break;
    case TShape::TopLine: line(first, 0, 0, right, 0), line(second, 0, 1, right, 1); break;
    case TShape::BottomLine: line(first, 0, bottom - 1, right, bottom - 1), line(second, 0, bottom, right, bottom); break;
    case TShape::LeftLine: line(first, 0, 0, 0, bottom), line(second, 1, 0, 1, bottom); break;
    case TShape::RightLine: line(first, right - 1, 0, right - 1, bottom), line(second, right, 0, right, bottom); break;
    case TShape::Spacer: break;
  }
}

TUpDownWidget::TUpDownWidget(QWidget* parent) : QWidget(parent) {}

void TUpDownWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect whole = rect();
  // For an odd size the second button takes the extra pixel: a height of 21 gives 10 above and 11
  // below, starting at row 10.
  const QRect first = FHorizontal ? QRect(0, 0, width() / 2, height()) : QRect(0, 0, width(), height() / 2);
  const QRect second = FHorizontal ? QRect(first.right() + 1, 0, width() - first.width(), height())
                                   : QRect(0, first.bottom() + 1, width(), height() - first.height());
  const auto button = [&](const QRect& r, QStyle::PrimitiveElement arrow) {
    QStyleOptionButton face;
    face.initFrom(this);
    face.rect = r;
    // Raised draws the button unpressed.
    face.state |= QStyle::State_Raised;
    style()->drawControl(QStyle::CE_PushButtonBevel, &face, &painter, this);
    QStyleOption option;
    option.initFrom(this);
    option.rect = r.adjusted(2, 2, -2, -2);
    style()->drawPrimitive(arrow, &option, &painter, this);
  };
  // An empty widget draws neither button.
  if (whole.isEmpty()) return;
  button(first, FHorizontal ? QStyle::PE_IndicatorArrowLeft : QStyle::PE_IndicatorArrowUp);
  button(second, FHorizontal ? QStyle::PE_IndicatorArrowRight : QStyle::PE_IndicatorArrowDown);
}

TRadioGroupWidget::TRadioGroupWidget(QWidget* parent) : QGroupBox(parent) {}

void TRadioGroupWidget::paintEvent(QPaintEvent* event) {
  QGroupBox::paintEvent(event);
  if (FItems.isEmpty()) return;
  QPainter painter(this);
  const int count = static_cast<int>(FItems.size());
  // Columns are clamped to between 1 and 16.
  const int columns = std::clamp(FColumns, 1, 16);
  // Ceiling division: 5 items in 2 columns give 3 per column, so item 4 is row 1 of column 1.
  const int per_column = (count + columns - 1) / columns;
  const int text_height = fontMetrics().height();
  const int column_width = std::max(0, (width() - 10) / columns);
  const int rows_height = std::max(0, height() - text_height - 5);
  const int row_height = rows_height / per_column;
  // Leftover height is split above and below. Example: height 100 and text 16 give 79 for rows; 3
  // rows of 26 leave 1, and top becomes 17.
  const int top = text_height + 1 + (rows_height % per_column) / 2;
  // Too short for one pixel per row, so no items are drawn.
  if (row_height <= 0) return;
  for (int i = 0; i < count; ++i) {
    QStyleOptionButton option;
    option.initFrom(this);
    option.rect = QRect((i / per_column) * column_width + 8, (i % per_column) * row_height + top, column_width, row_height);
    // Items outside the repainted rectangle are skipped, so a long list costs only what is shown.
    if (!option.rect.intersects(event->rect())) continue;
    option.text = FItems[i];
    // An FItemIndex of −1, or any index past the end, leaves every item off.
    option.state |= i == FItemIndex ? QStyle::State_On : QStyle::State_Off;
    style()->drawControl(QStyle::CE_RadioButton, &option, &painter, this);
  }
}
