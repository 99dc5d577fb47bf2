#include "StandardControls.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QLoggingCategory>
#include <algorithm>
#include <cmath>

#include "ControlLayout.h"
#include "PictureData.h"
#include "PreviewControls.h"

Q_LOGGING_CATEGORY(lcControls, "formcast.preview")

namespace {

struct TNamedColor {
  const char* FName;
  QRgb FRgb;
};
// The older designer's system colours, as a light desktop theme shows them.
const TNamedColor kSystemColors[] = {
    {"BtnFace", 0xFFF0F0F0}, {"Window", 0xFFFFFFFF},    {"WindowText", 0xFF000000}, {"Highlight", 0xFF0078D7},
    {"HighlightText", 0xFFFFFFFF}, {"BtnText", 0xFF000000}, {"GrayText", 0xFF6D6D6D}, {"Info", 0xFFFFFFE1},
    {"InfoBk", 0xFFFFFFE1}, {"InfoText", 0xFF000000}, {"BtnShadow", 0xFFA0A0A0}, {"BtnHighlight", 0xFFFFFFFF},
    {"3DLight", 0xFFE3E3E3}, {"3DDkShadow", 0xFF696969}, {"Menu", 0xFFF0F0F0}, {"MenuText", 0xFF000000},
    {"MenuBar", 0xFFF0F0F0}, {"ActiveCaption", 0xFF99B4D1}, {"InactiveCaption", 0xFFBFCDDB},
    {"CaptionText", 0xFF000000}, {"AppWorkSpace", 0xFFABABAB}, {"ScrollBar", 0xFFC8C8C8}, {"HotLight", 0xFF0066CC},
    {"GradientActiveCaption", 0xFFB9D1EA}, {"GradientInactiveCaption", 0xFFD7E4F2}, {"WindowFrame", 0xFF646464},
};

std::optional<QColor> NamedColor(const std::string& ident) {
  const std::string name = LastSegment(ident);
  if (name.size() == 9 && (name[0] == 'x' || name[0] == 'X')) {  // xAARRGGBB
    bool ok = false;
    const uint argb = QString::fromStdString(name.substr(1)).toUInt(&ok, 16);
    if (ok) return QColor::fromRgba(argb);
  }
  std::string bare = name;
  if (bare.rfind("cla", 0) == 0) bare = bare.substr(3);
  else if (bare.rfind("cl", 0) == 0) bare = bare.substr(2);
  if (SameText(bare, "Null") || SameText(bare, "None")) return QColor(Qt::transparent);
  for (const auto& entry : kSystemColors)
    if (SameText(bare, entry.FName)) return QColor::fromRgba(entry.FRgb);
  const QColor color = QColor::fromString(QString::fromStdString(bare).toLower());
  if (color.isValid()) return color;
  return std::nullopt;
}

void SetFontPixelSize(QWidget* w, double size) {
  QFont font = w->font();
  font.setPixelSize(static_cast<int>(std::lround(std::clamp(size, 1.0, 400.0))));
  w->setFont(font);
}

void SetFontFamily(QWidget* w, const QString& family) {
  QFont font = w->font();
  font.setFamily(family);
  w->setFont(font);
}

bool SetFontStyle(QWidget* w, const TStreamValue& value) {
  if (value.FType != TValueType::vaSet) return false;
  // The set names every style the text has; one it leaves out is off, even where the parent's
  // font has it.
  bool bold = false, italic = false, underline = false, strike_out = false;
  for (const auto& item : value.FSetItems) {
    const std::string style = LastSegment(item);
    bold |= SameText(style, "fsBold") || SameText(style, "Bold");
    italic |= SameText(style, "fsItalic") || SameText(style, "Italic");
    underline |= SameText(style, "fsUnderline") || SameText(style, "Underline");
    strike_out |= SameText(style, "fsStrikeOut") || SameText(style, "StrikeOut");
  }
  QFont font = w->font();
  font.setBold(bold);
  font.setItalic(italic);
  font.setUnderline(underline);
  font.setStrikeOut(strike_out);
  w->setFont(font);
  return true;
}

void SetTextColor(QWidget* w, const QColor& color) {
  QPalette palette = w->palette();
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, color);
  w->setPalette(palette);
}

// The older designer's Color of a control. It is the control's own: an edit fills its text area
// with it, a button its face, a panel its background. Qt hands a palette down to the children, so
// a container sets only the role its own background uses, and the edits and buttons inside it
// keep theirs (the designer draws them in their own colours, not in the panel's).
void SetBackgroundColor(QWidget* w, const QColor& color) {
  QPalette palette = w->palette();
  const bool has_text_area = qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractScrollArea*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w);
  if (has_text_area) {
    palette.setColor(QPalette::Base, color);
  } else if (qobject_cast<QAbstractButton*>(w)) {
    palette.setColor(QPalette::Button, color);
  } else {
    palette.setColor(QPalette::Window, color);
    w->setAutoFillBackground(color.alpha() > 0);
  }
  w->setPalette(palette);
}

// Horizontal text alignment from "Center", "taCenter", "TTextAlign.Trailing", "taRightJustify".
std::optional<Qt::Alignment> HorizontalAlignment(const std::string& ident) {
  const std::string a = LastSegment(ident);
  if (SameText(a, "Center") || SameText(a, "taCenter")) return Qt::AlignHCenter;
  if (SameText(a, "Trailing") || SameText(a, "taRightJustify")) return Qt::AlignRight;
  if (SameText(a, "Leading") || SameText(a, "taLeftJustify")) return Qt::AlignLeft;
  return std::nullopt;
}
std::optional<Qt::Alignment> VerticalAlignment(const std::string& ident) {
  const std::string a = LastSegment(ident);
  if (SameText(a, "Center") || SameText(a, "tlCenter")) return Qt::AlignVCenter;
  if (SameText(a, "Trailing") || SameText(a, "tlBottom")) return Qt::AlignBottom;
  if (SameText(a, "Leading") || SameText(a, "tlTop")) return Qt::AlignTop;
  return std::nullopt;
}

bool SetAlignment(QWidget* w, const TStreamValue& value, bool horizontal) {
  if (value.FType != TValueType::vaIdent) return false;
  const auto alignment = horizontal ? HorizontalAlignment(value.FText) : VerticalAlignment(value.FText);
  if (!alignment) return false;
  const Qt::Alignment mask = horizontal ? Qt::AlignHorizontal_Mask : Qt::AlignVertical_Mask;
  if (auto* label = qobject_cast<QLabel*>(w)) label->setAlignment((label->alignment() & ~mask) | *alignment);
  else if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setAlignment((edit->alignment() & ~mask) | *alignment);
  return true;
}

void SetOpacity(QWidget* w, double opacity) {
  opacity = std::clamp(opacity, 0.0, 1.0);
  if (opacity >= 1.0) {
    w->setGraphicsEffect(nullptr);
    return;
  }
  w->setGraphicsEffect(new TOpacityEffect(w, opacity));
}

template <typename TWidget>
TControlClass::TFactory Make() {
  return [](QWidget* parent) -> QWidget* { return new TWidget(parent); };
}

// Pending values that only make sense once a control's children are there.
const char* const kItemIndexProperty = "formcastItemIndex";
const char* const kTextProperty = "formcastText";
const char* const kTabSelectedProperty = "formcastTabSelected";
// On a tab control: the last of its tabs that the stream marked selected.
const char* const kSelectedTabProperty = "formcastSelectedTab";
const char* const kActivePageProperty = "formcastActivePage";
// AutoSize as streamed; unset: the class's default.
const char* const kAutoSizeProperty = "formcastAutoSize";
// Set on a label whose text came as the older designer's Caption, where AutoSize defaults to true.
const char* const kCaptionLabelProperty = "formcastCaptionLabel";
// Set on a label whose text came as the newer framework's Text, which wraps unless told not to.
const char* const kTextLabelProperty = "formcastTextLabel";
// Set once the stream said whether a control's text wraps.
const char* const kWordWrapSetProperty = "formcastWordWrapSet";
// Set on a combo box whose style only lists its items, without an edit field.
const char* const kListOnlyProperty = "formcastListOnly";
// Set on a placeholder that the stream placed and sized as a control.
const char* const kHasFaceProperty = "formcastHasFace";

// The older designer's panel edge: its outer bevel raised (the default), lowered or none, and an
// edge of another kind (etched, flat) drawn around it. Both are read before the edge is drawn.
bool SetPanelEdge(QWidget* w, const char* which, const TStreamValue& value) {
  if (value.FType != TValueType::vaIdent) return false;
  w->setProperty(which, QString::fromStdString(LastSegment(value.FText)));
  auto* frame = qobject_cast<QFrame*>(w);
  const std::string bevel = w->property("formcastBevelOuter").toString().toStdString();
  const std::string kind = w->property("formcastBevelKind").toString().toStdString();
  if (SameText(kind, "bkTile") || SameText(kind, "bkSoft")) frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
  else if (SameText(kind, "bkFlat")) frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  else if (SameText(bevel, "bvNone") || SameText(bevel, "bvSpace")) frame->setFrameShape(QFrame::NoFrame);
  else if (SameText(bevel, "bvLowered")) frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  else frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  return true;
}

// Sizes a control to its text, as AutoSize does in the designer: a label that wraps keeps its
// width and takes the height its text needs.
void AutoSizeControl(QWidget* w) {
  TLayoutInfo* info = TLayoutInfo::Of(w);
  auto* label = qobject_cast<QLabel*>(w);
  if (label && label->wordWrap()) {
    const int width = static_cast<int>(info->FDesignRect.width());
    info->FDesignRect.setHeight(std::max(label->heightForWidth(width), label->minimumSizeHint().height()));
    return;
  }
  // A right-justified label keeps its right edge and grows to the left.
  const double right = info->FDesignRect.right();
  info->FDesignRect.setSize(QSizeF(w->sizeHint()));
  if (label && (label->alignment() & Qt::AlignRight)) info->FDesignRect.moveRight(right);
}

void AddListEntries(QWidget* w, const QStringList& lines) {
  if (auto* list = qobject_cast<QListWidget*>(w)) list->addItems(lines);
  else if (auto* combo = qobject_cast<QComboBox*>(w)) combo->addItems(lines);
}

// A list box or combo box: items from "Items.Strings" and from list item children.
class TListClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  void ChildLoaded(QObject* instance, QObject* child, const TComponentClass& child_class) const override {
    const QString text = child->property(kTextProperty).toString();
    AddListEntries(qobject_cast<QWidget*>(instance), {text});
  }
  void Loaded(QObject* instance) const override {
    TControlClass::Loaded(instance);
    const QVariant index = instance->property(kItemIndexProperty);
    if (!index.isValid()) return;
    if (auto* list = qobject_cast<QListWidget*>(instance)) list->setCurrentRow(index.toInt());
    else if (auto* combo = qobject_cast<QComboBox*>(instance)) combo->setCurrentIndex(index.toInt());
  }
};

// A list item: no widget of its own; its text becomes an entry of the list that holds it.
class TListItemClass : public TComponentClass {
 public:
  using TComponentClass::TComponentClass;
  QObject* CreateInstance(QWidget* parent) const override { return new QObject(parent); }
  bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const override {
    if (SameText(name, "Text") || SameText(name, "ItemData.Text")) {
      const auto text = StreamText(value);
      if (text) instance->setProperty(kTextProperty, *text);
      return text.has_value();
    }
    return true;  // size, style and the like: a list entry has none of its own
  }
  QWidget* ChildContainer(QObject*) const override { return nullptr; }
};

// A tab control: each tab item child becomes a page. Qt's tab bar lays out every tab it has
// whenever one is added (it looks for the tab under the mouse), so a form with many tabs would
// load in quadratic time. Each tab but the first is therefore added hidden, which the layout skips
// at next to no cost, and all are shown once the last page is in; the bar is then laid out once,
// as it would have been. The tab the form selects is chosen after that.
class TTabControlClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  void ChildLoaded(QObject* instance, QObject* child, const TComponentClass& child_class) const override {
    auto* tabs = qobject_cast<QTabWidget*>(instance);
    auto* page = qobject_cast<QWidget*>(child);
    if (!tabs || !page || !(SameText(child_class.ClassName(), "TTabItem") || SameText(child_class.ClassName(), "TTabSheet")))
      return;
    const int index = tabs->addTab(page, page->property(kTextProperty).toString());
    if (index > 0) tabs->setTabVisible(index, false);
    if (page->property(kTabSelectedProperty).toBool()) tabs->setProperty(kSelectedTabProperty, index);
  }
  void Loaded(QObject* instance) const override {
    auto* tabs = qobject_cast<QTabWidget*>(instance);
    TControlClass::Loaded(instance);
    for (int i = 1; i < tabs->count(); ++i) tabs->setTabVisible(i, true);
    // The tab item's own size is that of its tab button; its children were laid out in the page.
    const TLayoutInfo* tabs_info = TLayoutInfo::Find(tabs);
    const QSizeF page_size =
        tabs_info && tabs->count() > 0 ? tabs_info->FDesignRect.size() - QSizeF(0, tabs->tabBar()->sizeHint().height()) : QSizeF();
    for (int i = 0; i < tabs->count(); ++i)
      for (QObject* object : tabs->widget(i)->children())
        if (auto* widget = qobject_cast<QWidget*>(object))
          if (auto* info = TLayoutInfo::Find(widget)) info->FDesignContainerSize = page_size;
    const QVariant selected = instance->property(kSelectedTabProperty);
    if (selected.isValid()) tabs->setCurrentIndex(selected.toInt());
    const QVariant index = instance->property(kItemIndexProperty);
    if (index.isValid()) tabs->setCurrentIndex(index.toInt());
    const QString active_page = instance->property(kActivePageProperty).toString();
    for (int i = 0; !active_page.isEmpty() && i < tabs->count(); ++i)
      if (tabs->widget(i)->objectName().compare(active_page, Qt::CaseInsensitive) == 0) tabs->setCurrentIndex(i);
  }
};

// True when the component holds controls of classes the client knows (a container of its own
// kind, written at its default place and size).
bool HoldsKnownControls(const QObject* instance) {
  for (const QObject* child : instance->children())
    if (auto* widget = qobject_cast<const QWidget*>(child); widget && TLayoutInfo::Find(widget) && !dynamic_cast<const TPlaceholderFrame*>(widget))
      return true;
  return false;
}

// The stand-in for a class the client does not have. A component the stream gives no size, no
// alignment and no place in the tab order, and that holds no known controls, has no face (a
// component of a library the client does not know, written with its designer position only): it
// stays out of the picture, as the designer leaves it off the form.
class TPlaceholderClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const override {
    static const char* const kFaceProperties[] = {"Width", "Height", "Size.Width", "Size.Height", "Position.X",
                                                  "Position.Y", "Align", "Anchors", "TabOrder", "Visible"};
    for (const char* face : kFaceProperties)
      if (SameText(name, face)) instance->setProperty(kHasFaceProperty, true);
    return TControlClass::SetProperty(instance, name, value);
  }
  void Loaded(QObject* instance) const override {
    TControlClass::Loaded(instance);
    if (instance->property(kHasFaceProperty).toBool() || HoldsKnownControls(instance)) return;
    auto* frame = static_cast<TPlaceholderFrame*>(qobject_cast<QWidget*>(instance));
    frame->hide();
    qCInfo(lcControls).noquote() << "Left out of the picture, a component without a face:" << frame->objectName()
                                 << QStringLiteral("(%1)").arg(frame->MissingClassName());
  }
};

template <typename TShape>
TShape* As(QWidget* w) {
  return dynamic_cast<TShape*>(w);
}

std::unique_ptr<TControlClass> ShapeClass(const char* name, TShapeWidget::TShape shape) {
  auto c = std::make_unique<TControlClass>(name, [shape](QWidget* p) { return new TShapeWidget(shape, p); });
  c->ChildrenOverflow().OnColor({"Fill.Color"}, [](QWidget* w, const QColor& color) { As<TShapeWidget>(w)->FFill = color; })
      .On({"Fill.Kind"},
          [](QWidget* w, const TStreamValue& v) {
            if (v.FType == TValueType::vaIdent && SameText(LastSegment(v.FText), "None")) As<TShapeWidget>(w)->FFill = Qt::transparent;
            return v.FType == TValueType::vaIdent;
          })
      .OnColor({"Stroke.Color"}, [](QWidget* w, const QColor& color) { As<TShapeWidget>(w)->FStroke = color; })
      .On({"Stroke.Kind"},
          [](QWidget* w, const TStreamValue& v) {
            if (v.FType == TValueType::vaIdent && SameText(LastSegment(v.FText), "None")) As<TShapeWidget>(w)->FStroke = Qt::transparent;
            return v.FType == TValueType::vaIdent;
          })
      .OnNumber({"Stroke.Thickness"}, [](QWidget* w, double t) { As<TShapeWidget>(w)->FStrokeThickness = std::clamp(t, 0.0, 100.0); })
      .OnNumber({"XRadius"}, [](QWidget* w, double r) { As<TShapeWidget>(w)->FXRadius = std::clamp(r, 0.0, 10000.0); })
      .OnNumber({"YRadius"}, [](QWidget* w, double r) { As<TShapeWidget>(w)->FYRadius = std::clamp(r, 0.0, 10000.0); })
      .Ignore({"Corners", "Sides", "CornerType", "Stroke.Dash", "Stroke.Cap", "Stroke.Join"});
  return c;
}

// The older designer's image: its picture at its own size in the top left corner, unless the
// stream asks to center, stretch or shrink it. `flag`, when given, is one of those just read.
void SetOlderImagePlacement(QWidget* w, const char* flag, bool on) {
  if (flag) w->setProperty((std::string("formcastImage") + flag).c_str(), on);
  As<TImageWidget>(w)->SetOlderPlacement(w->property("formcastImageCenter").toBool(), w->property("formcastImageStretch").toBool(),
                                         w->property("formcastImageProportional").toBool());
}

bool LoadImageCollection(QWidget* w, const TStreamValue& value) {
  if (value.FType != TValueType::vaCollection) return false;
  // The items are the same picture at several scales; the first one that decodes is shown.
  for (const auto& item : value.FCollection)
    for (const auto& property : item.FProperties)
      if (SameText(property.FName, "PNG") && property.FValue.FType == TValueType::vaBinary &&
          As<TImageWidget>(w)->LoadImageData(property.FValue.FText))
        return true;
  return true;
}

}  // namespace

std::optional<QString> StreamText(const TStreamValue& value) {
  if (value.IsString() || value.FType == TValueType::vaIdent) return QString::fromStdString(value.FText);
  return std::nullopt;
}

std::optional<bool> StreamBool(const TStreamValue& value) {
  if (value.FType == TValueType::vaTrue) return true;
  if (value.FType == TValueType::vaFalse) return false;
  return std::nullopt;
}

std::optional<double> StreamNumber(const TStreamValue& value) {
  const auto number = value.AsNumber();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<QStringList> StreamLines(const TStreamValue& value) {
  if (value.FType != TValueType::vaList) return std::nullopt;
  QStringList lines;
  for (const auto& item : value.FItems) {
    const auto text = StreamText(item);
    if (!text) return std::nullopt;
    lines << *text;
  }
  return lines;
}

std::optional<QColor> StreamColor(const TStreamValue& value, bool bgr) {
  if (value.FType == TValueType::vaIdent) return NamedColor(value.FText);
  if (!value.IsInteger()) return std::nullopt;
  const auto raw = static_cast<uint32_t>(value.FInteger);
  if (bgr) return QColor(raw & 0xFF, (raw >> 8) & 0xFF, (raw >> 16) & 0xFF);
  return QColor::fromRgba(raw);
}

std::unique_ptr<TControlClass> LabelClass(const char* class_name) {
  auto c = std::make_unique<TControlClass>(class_name, [](QWidget* p) {
    auto* l = new QLabel(p);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
  });
  c->WithTextSettings()
      .OnText({"Text"}, [](QWidget* w, const QString& t) {
        auto* l = qobject_cast<QLabel*>(w);
        l->setTextFormat(Qt::PlainText);
        l->setText(t);
        l->setProperty(kTextLabelProperty, true);
      })
      .OnText({"Caption"}, [](QWidget* w, const QString& t) { SetLabelCaption(qobject_cast<QLabel*>(w), t); })
      .Ignore({"FocusControl", "Transparent"})
      .Defaults({120, 17});
  return c;
}

// A caption of the older designer on a label: "&&" is an ampersand, "&x" underlines x (the
// mnemonic). Qt's label does that only when it has a buddy, so the underline is written as rich
// text; a caption without a mnemonic stays plain text.
void SetLabelCaption(QLabel* label, const QString& caption) {
  QString plain, html;
  bool has_mnemonic = false;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    const QChar c = caption.at(i);
    if (c == '&' && i + 1 < caption.size()) {
      const QChar next = caption.at(++i);
      if (next == '&') {
        plain += next;
        html += QStringLiteral("&amp;");
      } else {
        has_mnemonic = true;
        plain += next;
        html += QStringLiteral("<u>") + QString(next).toHtmlEscaped() + QStringLiteral("</u>");
      }
      continue;
    }
    if (c == '&') continue;  // a trailing ampersand marks nothing
    plain += c;
    html += QString(c).toHtmlEscaped();
  }
  label->setProperty(kCaptionLabelProperty, true);
  if (!has_mnemonic) {
    label->setTextFormat(Qt::PlainText);
    label->setText(plain);
    return;
  }
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<span style=\"white-space: pre\">") + html + QStringLiteral("</span>"));
}

TControlClass::TControlClass(std::string class_name, TFactory factory)
    : TComponentClass(std::move(class_name)), FFactory(std::move(factory)) {}

QObject* TControlClass::CreateInstance(QWidget* parent) const {
  QWidget* widget = FFactory(parent);
  TLayoutInfo* info = TLayoutInfo::Of(widget);
  info->FDesignRect.setSize(FDefaultSize);
  info->FAlign = FDefaultAlign;
  info->FClipsChildren = !FChildrenOverflow;
  WatchContainer(widget);
  return widget;
}

bool TControlClass::SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const {
  auto* widget = qobject_cast<QWidget*>(instance);
  if (!widget) return false;
  if (const auto setter = FSetters.find(name); setter != FSetters.end()) return setter->second(widget, value);
  return SetCommonControlProperty(widget, name, value);
}

TControlClass& TControlClass::On(std::initializer_list<const char*> names, TSetter setter) {
  for (const char* name : names) FSetters[name] = setter;
  return *this;
}

TControlClass& TControlClass::OnText(std::initializer_list<const char*> names,
                                     std::function<void(QWidget*, const QString&)> apply) {
  return On(names, [apply](QWidget* w, const TStreamValue& v) {
    const auto text = StreamText(v);
    if (text) apply(w, *text);
    return text.has_value();
  });
}

TControlClass& TControlClass::OnBool(std::initializer_list<const char*> names, std::function<void(QWidget*, bool)> apply) {
  return On(names, [apply](QWidget* w, const TStreamValue& v) {
    const auto flag = StreamBool(v);
    if (flag) apply(w, *flag);
    return flag.has_value();
  });
}

TControlClass& TControlClass::OnNumber(std::initializer_list<const char*> names, std::function<void(QWidget*, double)> apply) {
  return On(names, [apply](QWidget* w, const TStreamValue& v) {
    const auto number = StreamNumber(v);
    if (number) apply(w, *number);
    return number.has_value();
  });
}

TControlClass& TControlClass::OnLines(std::initializer_list<const char*> names,
                                      std::function<void(QWidget*, const QStringList&)> apply) {
  return On(names, [apply](QWidget* w, const TStreamValue& v) {
    const auto lines = StreamLines(v);
    if (lines) apply(w, *lines);
    return lines.has_value();
  });
}

TControlClass& TControlClass::OnColor(std::initializer_list<const char*> names,
                                      std::function<void(QWidget*, const QColor&)> apply, bool bgr) {
  return On(names, [apply, bgr](QWidget* w, const TStreamValue& v) {
    const auto color = StreamColor(v, bgr);
    if (color) apply(w, *color);
    return color.has_value();
  });
}

void TControlClass::Loaded(QObject* instance) const {
  auto* widget = qobject_cast<QWidget*>(instance);
  if (!widget) return;
  const QVariant auto_size = widget->property(kAutoSizeProperty);
  const bool older_label = widget->property(kCaptionLabelProperty).toBool();
  if (auto* label = qobject_cast<QLabel*>(widget);
      label && label->property(kTextLabelProperty).toBool() && !label->property(kWordWrapSetProperty).toBool())
    label->setWordWrap(true);
  if (auto_size.isValid() ? auto_size.toBool() : older_label) AutoSizeControl(widget);
}

TControlClass& TControlClass::Defaults(const QSizeF& size, TAlignLayout align) {
  FDefaultSize = size;
  FDefaultAlign = align;
  return *this;
}

TControlClass& TControlClass::ChildrenOverflow() {
  FChildrenOverflow = true;
  return *this;
}

TControlClass& TControlClass::Ignore(std::initializer_list<const char*> names) {
  return On(names, [](QWidget*, const TStreamValue&) { return true; });
}

TControlClass& TControlClass::WithTextSettings() {
  OnNumber({"TextSettings.Font.Size", "Font.Size"}, SetFontPixelSize);
  OnNumber({"Font.Height"}, [](QWidget* w, double h) { SetFontPixelSize(w, std::fabs(h)); });
  OnText({"TextSettings.Font.Family", "Font.Family", "Font.Name"}, SetFontFamily);
  On({"TextSettings.Font.Style", "Font.Style"}, SetFontStyle);
  OnColor({"TextSettings.FontColor", "FontColor"}, SetTextColor);
  OnColor({"Font.Color"}, SetTextColor, true);
  On({"TextSettings.HorzAlign", "TextAlign", "Alignment"},
     [](QWidget* w, const TStreamValue& v) { return SetAlignment(w, v, true); });
  On({"TextSettings.VertAlign", "VertTextAlign", "Layout"},
     [](QWidget* w, const TStreamValue& v) { return SetAlignment(w, v, false); });
  OnBool({"TextSettings.WordWrap", "WordWrap"}, [](QWidget* w, bool wrap) {
    w->setProperty(kWordWrapSetProperty, true);
    if (auto* label = qobject_cast<QLabel*>(w)) label->setWordWrap(wrap);
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(w))
      memo->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  });
  // Both describe how the designer's style draws text; the preview uses Qt's style.
  Ignore({"TextSettings.Font.StyleExt", "TextSettings.Trimming", "Trimming", "StyledSettings", "ParentFont", "Font.Charset"});
  return *this;
}

bool SetCommonControlProperty(QWidget* widget, const std::string& name, const TStreamValue& value) {
  TLayoutInfo& info = *TLayoutInfo::Of(widget);
  const auto number = StreamNumber(value);
  const auto set_number = [&](auto apply) {
    if (number) apply(ClampCoordinate(*number));
    return number.has_value();
  };
  QRectF& r = info.FDesignRect;
  if (SameText(name, "Position.X") || SameText(name, "Left")) return set_number([&](double x) { r.moveLeft(x); });
  if (SameText(name, "Position.Y") || SameText(name, "Top")) return set_number([&](double y) { r.moveTop(y); });
  if (SameText(name, "Size.Width") || SameText(name, "Width"))
    return set_number([&](double w) { r.setWidth(std::max(0.0, w)); });
  if (SameText(name, "Size.Height") || SameText(name, "Height"))
    return set_number([&](double h) { r.setHeight(std::max(0.0, h)); });
  if (SameText(name, "Margins.Left")) return set_number([&](double m) { info.FMargins.setLeft(m); });
  if (SameText(name, "Margins.Top")) return set_number([&](double m) { info.FMargins.setTop(m); });
  if (SameText(name, "Margins.Right")) return set_number([&](double m) { info.FMargins.setRight(m); });
  if (SameText(name, "Margins.Bottom")) return set_number([&](double m) { info.FMargins.setBottom(m); });
  if (SameText(name, "Padding.Left")) return set_number([&](double m) { info.FPadding.setLeft(m); });
  if (SameText(name, "Padding.Top")) return set_number([&](double m) { info.FPadding.setTop(m); });
  if (SameText(name, "Padding.Right")) return set_number([&](double m) { info.FPadding.setRight(m); });
  if (SameText(name, "Padding.Bottom")) return set_number([&](double m) { info.FPadding.setBottom(m); });
  if (SameText(name, "Align")) {
    if (value.FType != TValueType::vaIdent) return false;
    ParseAlignLayout(value.FText, info.FAlign);
    return true;
  }
  if (SameText(name, "Anchors")) {
    if (value.FType != TValueType::vaSet) return false;
    info.FAnchors = 0;
    for (const auto& anchor : value.FSetItems) {
      const std::string a = LastSegment(anchor);
      if (SameText(a, "akLeft")) info.FAnchors |= akLeft;
      if (SameText(a, "akTop")) info.FAnchors |= akTop;
      if (SameText(a, "akRight")) info.FAnchors |= akRight;
      if (SameText(a, "akBottom")) info.FAnchors |= akBottom;
    }
    return true;
  }
  if (SameText(name, "Visible")) {
    const auto visible = StreamBool(value);
    // Hidden controls stay hidden; the others show with their parent.
    if (visible && !*visible) widget->hide();
    return visible.has_value();
  }
  if (SameText(name, "AutoSize")) {
    const auto auto_size = StreamBool(value);
    if (auto_size) widget->setProperty(kAutoSizeProperty, *auto_size);
    return auto_size.has_value();
  }
  if (SameText(name, "ClipChildren")) {
    const auto clips = StreamBool(value);
    if (clips && *clips) info.FClipsChildren = true;
    return clips.has_value();
  }
  if (SameText(name, "Enabled")) {
    const auto enabled = StreamBool(value);
    if (enabled) widget->setEnabled(*enabled);
    return enabled.has_value();
  }
  if (SameText(name, "Opacity")) {
    if (number) SetOpacity(widget, *number);
    return number.has_value();
  }
  if (SameText(name, "Hint")) {
    const auto text = StreamText(value);
    if (text) widget->setToolTip(*text);
    return text.has_value();
  }
  if (SameText(name, "Color")) {  // the older designer's background colour
    const auto color = StreamColor(value, true);
    if (color) SetBackgroundColor(widget, *color);
    return color.has_value();
  }
  // What the designer writes about behaviour at run time (focus order, gestures, cursors, style
  // names) has no visible effect in a preview.
  static const char* const kWithoutEffect[] = {
      "Size.PlatformDefault", "TabOrder", "TabStop", "HitTest", "StyleLookup", "Cursor", "Locked",
      "ClipParent", "CanFocus", "Touch.InteractiveGestures", "ShowHint",
      "ParentShowHint", "DragMode", "RotationAngle", "Scale.X", "Scale.Y", "TouchTargetExpansion.Left",
      "TouchTargetExpansion.Top", "TouchTargetExpansion.Right", "TouchTargetExpansion.Bottom", "DisableFocusEffect",
      "CanParentFocus", "EnableDragHighlight", "AlignWithMargins", "ParentColor", "ParentBackground",
      "DesignVisible", "HelpContext", "ImageIndex", "Images", "Action", "PopupMenu", "TabStop"};
  for (const char* ignored : kWithoutEffect)
    if (SameText(name, ignored)) return true;
  return false;
}

bool TCaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

TClassRegistry& TClassRegistry::Global() {
  static TClassRegistry* registry = [] {
    auto* r = new TClassRegistry;
    RegisterStandardClasses(*r);
    RegisterOlderDesignerClasses(*r);
    RegisterNonVisualClasses(*r);
    return r;
  }();
  return *registry;
}

void TClassRegistry::RegisterClass(std::unique_ptr<TComponentClass> component_class) {
  const std::string name = component_class->ClassName();
  FClasses[name] = std::move(component_class);
}

const TComponentClass* TClassRegistry::FindClass(const std::string& class_name) const {
  const auto found = FClasses.find(class_name);
  return found == FClasses.end() ? nullptr : found->second.get();
}

void RegisterStandardClasses(TClassRegistry& registry) {
  registry.RegisterClass(LabelClass("TLabel"));
  registry.RegisterClass(LabelClass("TText"));

  for (const char* name : {"TButton", "TCornerButton"}) {
    auto c = std::make_unique<TControlClass>(name, Make<QPushButton>());
    c->WithTextSettings()
        .OnText({"Text", "Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QPushButton*>(w)->setText(t); })
        .OnBool({"Default"}, [](QWidget* w, bool d) { qobject_cast<QPushButton*>(w)->setDefault(d); })
        .Ignore({"Cancel", "ModalResult", "IsPressed", "StaysPressed", "GroupName", "RepeatClick"})
        .Defaults({80, 22});
    registry.RegisterClass(std::move(c));
  }

  for (const char* name : {"TEdit", "TClearingEdit", "TMaskEdit", "TButtonedEdit"}) {
    auto c = std::make_unique<TControlClass>(name, Make<QLineEdit>());
    c->WithTextSettings()
        .OnText({"Text"}, [](QWidget* w, const QString& t) {
          // The designer shows an edit's text from its start, also where the edit is too narrow.
          auto* edit = qobject_cast<QLineEdit*>(w);
          edit->setText(t);
          edit->setCursorPosition(0);
        })
        .OnText({"TextPrompt", "TextHint"}, [](QWidget* w, const QString& t) { qobject_cast<QLineEdit*>(w)->setPlaceholderText(t); })
        .OnBool({"Password"}, [](QWidget* w, bool p) {
          qobject_cast<QLineEdit*>(w)->setEchoMode(p ? QLineEdit::Password : QLineEdit::Normal);
        })
        .OnBool({"ReadOnly"}, [](QWidget* w, bool r) { qobject_cast<QLineEdit*>(w)->setReadOnly(r); })
        .OnNumber({"MaxLength"}, [](QWidget* w, double n) {
          if (n > 0) qobject_cast<QLineEdit*>(w)->setMaxLength(static_cast<int>(std::min(n, 32767.0)));
        })
        // An edit mask only checks what is typed; the text shows as the stream has it.
        .Ignore({"KeyboardType", "ReturnKeyType", "FilterChar", "KillFocusByReturn", "CheckSpelling", "EditMask", "Images",
                 "LeftButton.Visible", "RightButton.Visible", "LeftButton.ImageIndex", "RightButton.ImageIndex",
                 "LeftButton.DisabledImageIndex", "RightButton.DisabledImageIndex", "LeftButton.HotImageIndex",
                 "RightButton.HotImageIndex", "LeftButton.PressedImageIndex", "RightButton.PressedImageIndex"})
        .Defaults({100, 22});
    registry.RegisterClass(std::move(c));
  }

  {
    auto c = std::make_unique<TControlClass>("TMemo", Make<QPlainTextEdit>());
    c->WithTextSettings()
        .OnLines({"Lines.Strings"}, [](QWidget* w, const QStringList& l) { qobject_cast<QPlainTextEdit*>(w)->setPlainText(l.join('\n')); })
        .OnText({"Text"}, [](QWidget* w, const QString& t) { qobject_cast<QPlainTextEdit*>(w)->setPlainText(t); })
        .OnBool({"ReadOnly"}, [](QWidget* w, bool r) { qobject_cast<QPlainTextEdit*>(w)->setReadOnly(r); })
        .Ignore({"Viewport.Width", "Viewport.Height", "DataDetectorTypes", "KeyboardType", "ShowScrollBars"});
    registry.RegisterClass(std::move(c));
  }

  {
    auto c = std::make_unique<TControlClass>("TCheckBox", Make<QCheckBox>());
    c->WithTextSettings()
        .OnText({"Text", "Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QCheckBox*>(w)->setText(t); })
        .OnBool({"IsChecked", "Checked"}, [](QWidget* w, bool c) { qobject_cast<QCheckBox*>(w)->setChecked(c); })
        .Defaults({120, 19});
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TRadioButton", Make<QRadioButton>());
    c->WithTextSettings()
        .OnText({"Text", "Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QRadioButton*>(w)->setText(t); })
        .OnBool({"IsChecked", "Checked"}, [](QWidget* w, bool c) { qobject_cast<QRadioButton*>(w)->setChecked(c); })
        .Ignore({"GroupName"})
        .Defaults({120, 19});
    registry.RegisterClass(std::move(c));
  }

  const auto set_item_index = [](QWidget* w, double i) { w->setProperty(kItemIndexProperty, static_cast<int>(std::clamp(i, -1.0, 1e6))); };
  {
    auto c = std::make_unique<TListClass>("TListBox", Make<QListWidget>());
    c->OnLines({"Items.Strings"}, AddListEntries)
        .OnNumber({"ItemIndex"}, set_item_index)
        .Ignore({"Viewport.Width", "Viewport.Height", "DefaultItemStyles.ItemStyle", "GroupingKind", "ShowCheckboxes",
                 "MultiSelectStyle", "ItemHeight", "ListStyle"});
    registry.RegisterClass(std::move(c));
  }
  for (const char* name : {"TComboBox", "TComboEdit", "TPopupBox"}) {
    auto c = std::make_unique<TListClass>(name, [editable = SameText(name, "TComboEdit")](QWidget* p) {
      auto* combo = new QComboBox(p);
      combo->setEditable(editable);
      return combo;
    });
    c->WithTextSettings()
        .OnLines({"Items.Strings"}, AddListEntries)
        .OnNumber({"ItemIndex"}, set_item_index)
        // The older designer's combo box has an edit field that shows its Text, unless its style
        // only lists (the style comes before the text in the stream).
        .OnText({"Text"}, [](QWidget* w, const QString& t) {
          auto* combo = qobject_cast<QComboBox*>(w);
          if (combo->property(kListOnlyProperty).toBool()) return;
          combo->setEditable(true);
          combo->setEditText(t);
          if (combo->lineEdit()) combo->lineEdit()->setCursorPosition(0);
        })
        .On({"Style"}, [](QWidget* w, const TStreamValue& v) {
          if (v.FType != TValueType::vaIdent) return false;
          const std::string style = LastSegment(v.FText);
          const bool list_only = !SameText(style, "csDropDown") && !SameText(style, "csSimple");
          w->setProperty(kListOnlyProperty, list_only);
          if (list_only) qobject_cast<QComboBox*>(w)->setEditable(false);
          return true;
        })
        .Ignore({"DropDownCount", "ItemHeight", "ListBoxResource", "Placement"});
    registry.RegisterClass(std::move(c));
  }
  for (const char* name : {"TListBoxItem", "TListBoxHeader", "TListBoxGroupHeader", "TListBoxGroupFooter"})
    registry.RegisterClass(std::make_unique<TListItemClass>(name));

  for (const char* name : {"TLayout", "TScaledLayout", "TFlowLayout", "TScrollBox", "TVertScrollBox",
                           "THorzScrollBox", "TFramedScrollBox", "TGridPanelLayout"}) {
    auto c = std::make_unique<TControlClass>(name, Make<QWidget>());
    // A layout draws nothing of its own; its children show also outside it. A scroll box clips
    // them: it shows what it scrolls to.
    if (!QByteArray(name).contains("ScrollBox")) c->ChildrenOverflow();
    c->Ignore({"ItemHeight", "ItemWidth", "Orientation", "OriginalWidth", "OriginalHeight", "Justify",
               "JustifyLastLine", "FlowDirection", "HorizontalGap", "VerticalGap", "ShowScrollBars",
               "Viewport.Width", "Viewport.Height", "ColumnCollection", "RowCollection", "ControlCollection"});
    registry.RegisterClass(std::move(c));
  }
  {
    // A grid layout puts its controls in cells of one size, row by row (or column by column),
    // whatever their own alignment.
    auto c = std::make_unique<TControlClass>("TGridLayout", [](QWidget* p) {
      auto* grid = new QWidget(p);
      TLayoutInfo::Of(grid)->FGridCellSize = QSizeF(64, 64);
      return grid;
    });
    c->ChildrenOverflow()
        .OnNumber({"ItemWidth"}, [](QWidget* w, double v) { TLayoutInfo::Of(w)->FGridCellSize.setWidth(std::clamp(v, 1.0, kMaxWindowExtent)); })
        .OnNumber({"ItemHeight"}, [](QWidget* w, double v) { TLayoutInfo::Of(w)->FGridCellSize.setHeight(std::clamp(v, 1.0, kMaxWindowExtent)); })
        .On({"Orientation"}, [](QWidget* w, const TStreamValue& v) {
          TLayoutInfo::Of(w)->FGridByColumns = v.FType == TValueType::vaIdent && SameText(LastSegment(v.FText), "Vertical");
          return v.FType == TValueType::vaIdent;
        });
    registry.RegisterClass(std::move(c));
  }
  // Grid and flow panels place their controls themselves when the form runs; the designer writes
  // where they put them, so they are panels here.
  for (const char* name : {"TPanel", "TToolBar", "TStatusBar", "TCalloutPanel", "TGridPanel", "TFlowPanel"}) {
    auto c = std::make_unique<TControlClass>(name, [](QWidget* p) {
      auto* frame = new TCaptionPanel(p);
      frame->setFrameShape(QFrame::StyledPanel);
      frame->setAutoFillBackground(true);
      return frame;
    });
    c->WithTextSettings()
        .OnText({"Caption"}, [](QWidget* w, const QString& t) { As<TCaptionPanel>(w)->SetCaption(t); })
        .On({"BevelOuter"}, [](QWidget* w, const TStreamValue& v) { return SetPanelEdge(w, "formcastBevelOuter", v); })
        .On({"BevelKind"}, [](QWidget* w, const TStreamValue& v) { return SetPanelEdge(w, "formcastBevelKind", v); })
        .OnBool({"ShowCaptions"}, [](QWidget* w, bool show) { w->setProperty(kShowCaptionsProperty, show); })
        .Ignore({"ShowSizeGrip", "BevelInner", "TintColor", "ColumnCollection", "RowCollection", "ControlCollection",
                 "ExpandStyle", "FlowStyle", "AutoWrap"});
    // A tool bar sits on top and a status bar at the bottom unless the designer moved them.
    if (SameText(name, "TToolBar")) c->Defaults({120, 40}, TAlignLayout::Top);
    else if (SameText(name, "TStatusBar")) c->Defaults({120, 22}, TAlignLayout::Bottom);
    else c->Defaults({120, 100});
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TGroupBox", Make<QGroupBox>());
    c->WithTextSettings().OnText({"Text", "Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QGroupBox*>(w)->setTitle(t); });
    registry.RegisterClass(std::move(c));
  }

  registry.RegisterClass(ShapeClass("TRectangle", TShapeWidget::TShape::Rectangle));
  registry.RegisterClass(ShapeClass("TRoundRect", TShapeWidget::TShape::Rectangle));
  registry.RegisterClass(ShapeClass("TEllipse", TShapeWidget::TShape::Ellipse));
  registry.RegisterClass(ShapeClass("TCircle", TShapeWidget::TShape::Ellipse));

  {
    auto c = std::make_unique<TControlClass>("TImage", Make<TImageWidget>());
    c->ChildrenOverflow().On({"MultiResBitmap"}, LoadImageCollection)
        .On({"Bitmap.PNG"},
            [](QWidget* w, const TStreamValue& v) {
              if (v.FType == TValueType::vaBinary) As<TImageWidget>(w)->LoadImageData(v.FText);
              return v.FType == TValueType::vaBinary;
            })
        // The older designer's picture, and where it goes in the control.
        .On({"Picture.Data"},
            [](QWidget* w, const TStreamValue& v) {
              if (v.FType != TValueType::vaBinary) return false;
              As<TImageWidget>(w)->SetImage(DecodePictureData(v.FText));
              SetOlderImagePlacement(w, {}, {});
              return true;
            })
        .OnBool({"Center"}, [](QWidget* w, bool on) { SetOlderImagePlacement(w, "Center", on); })
        .OnBool({"Stretch"}, [](QWidget* w, bool on) { SetOlderImagePlacement(w, "Stretch", on); })
        .OnBool({"Proportional"}, [](QWidget* w, bool on) { SetOlderImagePlacement(w, "Proportional", on); })
        .On({"WrapMode"},
            [](QWidget* w, const TStreamValue& v) {
              if (v.FType != TValueType::vaIdent) return false;
              const std::string mode = LastSegment(v.FText);
              auto& wrap = As<TImageWidget>(w)->FWrapMode;
              if (SameText(mode, "Stretch")) wrap = TImageWidget::TWrapMode::Stretch;
              else if (SameText(mode, "Original")) wrap = TImageWidget::TWrapMode::Original;
              else if (SameText(mode, "Center")) wrap = TImageWidget::TWrapMode::Center;
              else if (SameText(mode, "Place")) wrap = TImageWidget::TWrapMode::Place;
              else wrap = TImageWidget::TWrapMode::Fit;
              return true;
            })
        .Ignore({"MarginWrapMode", "DisableInterpolation", "Transparent", "IncrementalDisplay", "BitmapMargins.Left", "BitmapMargins.Top",
                 "BitmapMargins.Right", "BitmapMargins.Bottom"});
    registry.RegisterClass(std::move(c));
  }

  {
    auto c = std::make_unique<TControlClass>("TTrackBar", [](QWidget* p) { return new QSlider(Qt::Horizontal, p); });
    c->OnNumber({"Min"}, [](QWidget* w, double v) { qobject_cast<QSlider*>(w)->setMinimum(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .OnNumber({"Max"}, [](QWidget* w, double v) { qobject_cast<QSlider*>(w)->setMaximum(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .OnNumber({"Value"}, [](QWidget* w, double v) { qobject_cast<QSlider*>(w)->setValue(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .OnNumber({"Frequency"}, [](QWidget* w, double v) {
          auto* slider = qobject_cast<QSlider*>(w);
          slider->setTickInterval(static_cast<int>(std::clamp(v, 0.0, 1e9)));
          slider->setTickPosition(v > 0 ? QSlider::TicksBelow : QSlider::NoTicks);
        })
        .On({"Orientation"},
            [](QWidget* w, const TStreamValue& v) {
              if (v.FType != TValueType::vaIdent) return false;
              qobject_cast<QSlider*>(w)->setOrientation(SameText(LastSegment(v.FText), "Vertical") ? Qt::Vertical : Qt::Horizontal);
              return true;
            })
        .Ignore({"Tracking", "SmallChange", "ViewportSize"});
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TProgressBar", Make<QProgressBar>());
    c->OnNumber({"Min"}, [](QWidget* w, double v) { qobject_cast<QProgressBar*>(w)->setMinimum(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .OnNumber({"Max"}, [](QWidget* w, double v) { qobject_cast<QProgressBar*>(w)->setMaximum(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .OnNumber({"Value"}, [](QWidget* w, double v) { qobject_cast<QProgressBar*>(w)->setValue(static_cast<int>(std::clamp(v, -1e9, 1e9))); })
        .Ignore({"Orientation"});
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TSwitch", Make<TSwitchWidget>());
    c->OnBool({"IsChecked"}, [](QWidget* w, bool checked) { As<TSwitchWidget>(w)->FChecked = checked; })
        .Defaults({78, 35});
    registry.RegisterClass(std::move(c));
  }
  for (const char* name : {"TTabControl", "TPageControl"}) {
    auto c = std::make_unique<TTabControlClass>(name, Make<QTabWidget>());
    c->OnNumber({"TabIndex"}, set_item_index)
        .OnText({"ActivePage"}, [](QWidget* w, const QString& page) { w->setProperty(kActivePageProperty, page); })
        .On({"TabPosition"},
            [](QWidget* w, const TStreamValue& v) {
              if (v.FType != TValueType::vaIdent) return false;
              auto* tabs = qobject_cast<QTabWidget*>(w);
              const std::string position = LastSegment(v.FText);
              tabs->setTabPosition(SameText(position, "Bottom") ? QTabWidget::South : QTabWidget::North);
              tabs->tabBar()->setVisible(!SameText(position, "None"));
              return true;
            })
        .Ignore({"FullSize", "TabHeight", "Sizes"});
    registry.RegisterClass(std::move(c));
  }
  for (const char* name : {"TTabItem", "TTabSheet"}) {
    auto c = std::make_unique<TControlClass>(name, Make<QWidget>());
    // A tab's text keeps its ampersands: the tab bar draws "&x" as the mnemonic.
    c->OnText({"Text", "Caption"}, [](QWidget* w, const QString& t) { w->setProperty(kTextProperty, t); })
        .OnBool({"IsSelected"}, [](QWidget* w, bool s) { w->setProperty(kTabSelectedProperty, s); })
        .Ignore({"CustomIcon", "TextSettings.Trimming", "StyledSettings", "PageIndex", "TabVisible"});
    registry.RegisterClass(std::move(c));
  }

  registry.RegisterClass(std::make_unique<TPlaceholderClass>(kPlaceholderClassName, Make<TPlaceholderFrame>()));
}

bool SetFormFontProperty(QWidget* form, const std::string& name, const TStreamValue& value) {
  if (!QString::fromStdString(name).startsWith(QLatin1String("Font."), Qt::CaseInsensitive)) return false;
  static const TControlClass* const font_settings = [] {
    auto* settings = new TControlClass("TFormFont", Make<QWidget>());
    settings->WithTextSettings();
    return settings;
  }();
  return font_settings->SetProperty(form, name, value);
}
