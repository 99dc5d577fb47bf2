// The older designer's everyday controls that Qt has a near match for: bitmap and speed buttons
// with their glyphs, static text, spin edits, radio groups, bevels, string grids, list and tree
// views, splitters, rich edits, up-down buttons, link labels, tab sets, scroll bars and paint
// boxes. Each shows its caption, items, columns and alignment as the designer does; what the
// designer fills in only at run time (grid cells, list items kept as binary data) stays empty.
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <utility>

#include "ComponentClasses.h"
#include "PictureData.h"
#include "PreviewControls.h"
#include "StandardControls.h"

namespace {

// An enumeration value of the stream, without its type prefix; empty for another value type.
std::string Ident(const TStreamValue& value) { return value.FType == TValueType::vaIdent ? LastSegment(value.FText) : std::string(); }

// Each call of the returned factory builds a new TWidget under the parent it is given. The lambda
// captures nothing, so one Make<T>() serves every registration of that widget type.
template <typename TWidget>
TControlClass::TFactory Make() {
  return [](QWidget* parent) -> QWidget* { return new TWidget(parent); };
}

// Uses dynamic_cast rather than qobject_cast, so it also reaches the preview's own widget types.
// The result is null when w is some other type.
template <typename TWidget>
TWidget* As(QWidget* w) {
  return dynamic_cast<TWidget*>(w);
}

// Clamps while still a double and converts only afterwards, so no stream number can overflow the
// int conversion. For example, 3e12 with a high of 1e9 gives 1000000000, and 2.7 truncates to 2.
int ClampedInt(double value, double low, double high) { return static_cast<int>(std::clamp(value, low, high)); }

// Values a control keeps until its last property is read.
const char* const kGlyphDataProperty = "formcastGlyphData";
// The stream may give NumGlyphs and Kind before or after Glyph.Data. Keeping them as dynamic
// properties lets Loaded combine them whatever the order.
const char* const kGlyphCountProperty = "formcastGlyphCount";
const char* const kButtonKindProperty = "formcastButtonKind";

// Copies the binary value's raw bytes into a widget property. Decoding waits until ApplyGlyph runs
// in Loaded, when the glyph count is known.
void KeepGlyph(QWidget* w, const TStreamValue& value) {
  w->setProperty(kGlyphDataProperty, QByteArray(value.FText.data(), static_cast<qsizetype>(value.FText.size())));
}

// The glyph the stream gave the button, as an icon of its own size.
void ApplyGlyph(QAbstractButton* button, int default_count) {
  // Reads back the bytes that KeepGlyph stored on this button.
  const QByteArray data = button->property(kGlyphDataProperty).toByteArray();
  // A button without Glyph.Data keeps whatever icon it already has, such as the one its Kind gave
  // it.
  if (data.isEmpty()) return;
  // The count is invalid when the stream had no NumGlyphs. In that case the caller's default_count
  // is used, which is 1 for both callers here.
  const QVariant count = button->property(kGlyphCountProperty);
  const QPixmap glyph = DecodeGlyphData(std::string_view(data.constData(), static_cast<size_t>(data.size())),
                                        count.isValid() ? count.toInt() : default_count);
  // Undecodable glyph data leaves the current icon in place instead of clearing it.
  if (glyph.isNull()) return;
  button->setIcon(QIcon(glyph));
  // Matches the icon size to the decoded pixmap, so the style does not scale the glyph to its own
  // default size.
  button->setIconSize(glyph.size());
}

// One bitmap-button kind: the stream's identifier, the caption it supplies, and the style's
// standard icon that stands in for its glyph.
struct TButtonKind {
  const char* FName;
  const char* FCaption;
  QStyle::StandardPixmap FIcon;
};
// A bitmap button's kind gives it a caption and a glyph unless the stream gives its own.
const TButtonKind kButtonKinds[] = {
    {"bkOK", "OK", QStyle::SP_DialogOkButton},           {"bkCancel", "Cancel", QStyle::SP_DialogCancelButton},
    {"bkHelp", "&Help", QStyle::SP_DialogHelpButton},    {"bkYes", "&Yes", QStyle::SP_DialogYesButton},
    {"bkNo", "&No", QStyle::SP_DialogNoButton},          {"bkClose", "&Close", QStyle::SP_DialogCloseButton},
    {"bkAbort", "Abort", QStyle::SP_DialogAbortButton},  {"bkRetry", "&Retry", QStyle::SP_DialogRetryButton},
    {"bkIgnore", "&Ignore", QStyle::SP_DialogIgnoreButton}, {"bkAll", "&All", QStyle::SP_DialogYesToAllButton},
};

// Fills in a bitmap button's caption and icon from its Kind once all of its properties have been
// read.
class TBitButtonClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  // Runs after every property, so the caption and glyph that the stream gave are already set when
  // the kind is applied.
  void Loaded(QObject* instance) const override {
    // The loop compares against every table entry without stopping. Each entry whose name matches,
    // ignoring case, gives the caption only if none was set, but always replaces the icon. For
    // example, Kind bkOK with Caption "Save" keeps "Save" and gets the OK icon.
    auto* button = qobject_cast<QPushButton*>(instance);
    // An absent or non-identifier Kind leaves an empty string here, which matches no entry.
    const std::string kind = button->property(kButtonKindProperty).toString().toStdString();
    for (const auto& k : kButtonKinds) {
      if (!SameText(kind, k.FName)) continue;
      if (button->text().isEmpty()) button->setText(QString::fromLatin1(k.FCaption));
      button->setIcon(button->style()->standardIcon(k.FIcon, nullptr, button));
    }
    // Runs after the kind loop, so a glyph from the stream overrides the kind's standard icon.
    ApplyGlyph(button, 1);
    // Lets the base class finish its own loading after the button's extras are in place.
    TControlClass::Loaded(instance);
  }
};

// A speed button: a button with its glyph before its caption, flat when the designer made it so
// (a flat one shows its face only when pressed). A caption wider than the button is cut, as the
// designer cuts it, not shortened.
class TSpeedButtonClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  void Loaded(QObject* instance) const override {
    // A speed button shows one image from its glyph unless NumGlyphs said otherwise.
    ApplyGlyph(qobject_cast<QPushButton*>(instance), 1);
    TControlClass::Loaded(instance);
  }
};

// A tool bar's button: flat, with its caption only where the bar shows captions.
class TToolButtonClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  // Decides whether a tool button keeps its caption, which depends on the bar it sits on.
  void Loaded(QObject* instance) const override {
    auto* button = qobject_cast<QToolButton*>(instance);
    // The caption survives only when the parent widget carries a true kShowCaptionsProperty. A
    // button with no parent, or whose parent lacks the property (an invalid QVariant reads as
    // false), shows no text.
    if (!button->parentWidget() || !button->parentWidget()->property(kShowCaptionsProperty).toBool()) button->setText({});
    // Text-only style, so an icon is never drawn. A button whose caption was cleared is a blank
    // flat square.
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    TControlClass::Loaded(instance);
  }
};

// The fixed rows and columns of a grid, drawn as the designer draws them: in the colour of a
// button face, edged.
class TFixedCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The number of leading rows drawn as fixed. FixedRows overrides it, clamped to 0..kMaxGridRows.
  int FFixedRows = 1;
  // The number of leading columns drawn as fixed. FixedCols overrides it, clamped to
  // 0..kMaxGridColumns.
  int FFixedColumns = 1;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // A cell is painted normally only when it lies in both a non-fixed row and a non-fixed column.
    // With one fixed row and one fixed column, cells (0,3) and (2,0) are fixed and (1,1) is
    // normal.
    if (index.row() >= FFixedRows && index.column() >= FFixedColumns) return QStyledItemDelegate::paint(painter, option, index);
    // Fixed cells are filled with the button colour and never reach the base painter.
    painter->fillRect(option.rect, option.palette.button());
    // Light lines along the top and left edges only, which give the raised look.
    painter->setPen(option.palette.color(QPalette::Light));
    painter->drawLine(option.rect.topLeft(), option.rect.topRight());
    painter->drawLine(option.rect.topLeft(), option.rect.bottomLeft());
  }
};

// A grid's rows and columns beyond these are never on screen in a preview.
constexpr double kMaxGridRows = 10000;
// Caps ColCount and FixedCols, just as kMaxGridRows caps the row counts.
constexpr double kMaxGridColumns = 1000;

class TStringGridClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  // Builds the grid through the base class, then gives it the look of the designer's grid before
  // any stream property arrives.
  QObject* CreateInstance(QWidget* parent) const override {
    // The base class builds the widget through the registered factory, which for both grid names
    // is a QTableWidget.
    auto* grid = qobject_cast<QTableWidget*>(TControlClass::CreateInstance(parent));
    grid->setRowCount(5);  // the designer's defaults
    grid->setColumnCount(5);
    // Both headers stay hidden because the grid's fixed rows and columns, painted by the delegate,
    // play that part.
    grid->horizontalHeader()->hide();
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setDefaultSectionSize(64);
    // A minimum of zero lets a stream width or height of 0 take effect rather than being raised to
    // the style's minimum.
    grid->horizontalHeader()->setMinimumSectionSize(0);
    grid->verticalHeader()->setDefaultSectionSize(24);
    grid->verticalHeader()->setMinimumSectionSize(0);
    // The delegate is parented to the grid, so it is destroyed with it. FixedCells relies on this
    // delegate being the grid's item delegate.
    grid->setItemDelegate(new TFixedCellDelegate(grid));
    return grid;
  }
};

// Column widths or row heights, one number each, from the first.
bool SetSectionSizes(QHeaderView* header, const TStreamValue& value) {
  // Only a list value is taken. Any other type returns false, with no section changed.
  if (value.FType != TValueType::vaList) return false;
  // Sets only the sections that exist when the list is read. For example, 5 columns and a list of
  // 3 widths sets the first three and leaves the rest at the default; extra list items are
  // dropped.
  const int count = std::min(header->count(), static_cast<int>(value.FItems.size()));
  for (int i = 0; i < count; ++i)
    if (const auto size = StreamNumber(value.FItems[static_cast<size_t>(i)])) header->resizeSection(i, ClampedInt(*size, 0, kMaxWindowExtent));
  // Returns true for any list, even one whose items set nothing.
  return true;
}

// The static_cast holds because both grid names are registered with TStringGridClass, whose
// CreateInstance installs a TFixedCellDelegate.
TFixedCellDelegate* FixedCells(QWidget* w) { return static_cast<TFixedCellDelegate*>(qobject_cast<QTableWidget*>(w)->itemDelegate()); }

// The list view's columns, from its Columns collection: caption, width and alignment.
bool SetListColumns(QWidget* w, const TStreamValue& value) {
  // Columns must arrive as a collection. Any other value type is refused with false.
  if (value.FType != TValueType::vaCollection) return false;
  auto* view = qobject_cast<QTreeWidget*>(w);
  // At most 256 collection items become columns.
  const int count = static_cast<int>(std::min<size_t>(value.FCollection.size(), 256));
  // Keeps at least one column, so an empty collection still leaves a usable view.
  view->setColumnCount(std::max(count, 1));
  auto* header = view->headerItem();
  for (int i = 0; i < count; ++i) {
    // Blanks the header text first, so a column without a Caption shows nothing rather than the
    // tree widget's default label.
    header->setText(i, {});
    for (const auto& property : value.FCollection[static_cast<size_t>(i)].FProperties) {
      if (SameText(property.FName, "Caption")) {
        if (const auto text = StreamText(property.FValue)) header->setText(i, *text);
      } else if (SameText(property.FName, "Width")) {
        // Column widths are clamped to 0..kMaxWindowExtent, as the grid's sizes are.
        if (const auto width = StreamNumber(property.FValue)) view->header()->resizeSection(i, ClampedInt(*width, 0, kMaxWindowExtent));
      } else if (SameText(property.FName, "Alignment")) {
        const std::string a = Ident(property.FValue);
        // A missing or unknown alignment falls back to left. For example, taCenter gives
        // AlignCenter and taRightJustify gives right alignment.
        Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
        if (SameText(a, "taRightJustify")) alignment = Qt::AlignRight | Qt::AlignVCenter;
        else if (SameText(a, "taCenter")) alignment = Qt::AlignCenter;
        header->setTextAlignment(i, alignment);
      }
    }
  }
  // Returns true for any collection, whatever its items held.
  return true;
}

// Views that show their columns only in the report style, as the designer does.
class TListViewClass : public TControlClass {
 public:
  using TControlClass::TControlClass;
  // The list view and the tree view both start from this setup before their stream properties are
  // read.
  QObject* CreateInstance(QWidget* parent) const override {
    auto* view = qobject_cast<QTreeWidget*>(TControlClass::CreateInstance(parent));
    // No root decoration, so items are not indented for expand arrows.
    view->setRootIsDecorated(false);
    // The last column is not stretched, so the widths from Columns are kept as given.
    view->header()->setStretchLastSection(false);
    // The header starts hidden and only ViewStyle vsReport shows it. TTreeView has no ViewStyle
    // handler, so its header always stays hidden.
    view->header()->hide();
    return view;
  }
};

}  // namespace

// Each block builds a class from a stream class name and a widget factory, chains its property
// handlers and default size, then hands ownership to the registry. Every On handler returns
// whether the value had the type it expects.
void RegisterOlderDesignerClasses(TClassRegistry& registry) {
  {
    // The handlers chained below store caption, glyph, glyph count and Kind; Loaded then combines
    // them.
    auto c = std::make_unique<TBitButtonClass>("TBitBtn", Make<QPushButton>());
    // The Glyph.Data handler keeps only binary values. The comma expression stores the bytes and
    // yields true, and any other type yields false.
    c->WithTextSettings()
        .OnText({"Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QPushButton*>(w)->setText(t); })
        .On({"Glyph.Data"}, [](QWidget* w, const TStreamValue& v) { return v.FType == TValueType::vaBinary && (KeepGlyph(w, v), true); })
        .OnNumber({"NumGlyphs"}, [](QWidget* w, double n) { w->setProperty(kGlyphCountProperty, ClampedInt(n, 1, 4)); })
        .On({"Kind"}, [](QWidget* w, const TStreamValue& v) {
          // Stores the Kind even when it is not an identifier, as an empty string that matches no
          // kind in Loaded.
          w->setProperty(kButtonKindProperty, QString::fromStdString(Ident(v)));
          // Reports whether the Kind value was an identifier.
          return v.FType == TValueType::vaIdent;
        })
        .OnBool({"Default"}, [](QWidget* w, bool d) { qobject_cast<QPushButton*>(w)->setDefault(d); })
        .Ignore({"Layout", "Margin", "Spacing", "ModalResult", "Cancel", "Style", "WordWrap"})
        .Defaults({75, 25});
    // The registry takes ownership of the finished class.
    registry.RegisterClass(std::move(c));
  }
  {
    // Both frameworks have a speed button: the older one's Caption and Glyph, the newer one's Text.
    auto c = std::make_unique<TSpeedButtonClass>("TSpeedButton", Make<QPushButton>());
    // The same handlers serve both frameworks' property names, so Caption and Text both set the
    // label.
    c->WithTextSettings()
        .OnText({"Caption", "Text"}, [](QWidget* w, const QString& t) { qobject_cast<QPushButton*>(w)->setText(t); })
        .On({"Glyph.Data"}, [](QWidget* w, const TStreamValue& v) { return v.FType == TValueType::vaBinary && (KeepGlyph(w, v), true); })
        .OnNumber({"NumGlyphs"}, [](QWidget* w, double n) { w->setProperty(kGlyphCountProperty, ClampedInt(n, 1, 4)); })
        .OnBool({"Flat"}, [](QWidget* w, bool flat) { qobject_cast<QPushButton*>(w)->setFlat(flat); })
        .OnBool({"Down", "IsPressed"}, [](QWidget* w, bool down) {
          // Making the button checkable lets a checked state show the pressed face, for both Down
          // and IsPressed.
          auto* button = qobject_cast<QPushButton*>(w);
          button->setCheckable(true);
          button->setChecked(down);
        })
        .Ignore({"GroupIndex", "AllowAllUp", "Margin", "Spacing", "Transparent", "StaysPressed", "GroupName", "Layout",
                 "RepeatClick", "ModalResult", "IconTintColor"})
        .Defaults({23, 22});
    // Hands the speed-button class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // The factory builds a tool button for each instance.
    auto c = std::make_unique<TToolButtonClass>("TToolButton", [](QWidget* p) {
      auto* button = new QToolButton(p);
      // Auto-raise keeps the button flat until the pointer is over it.
      button->setAutoRaise(true);
      return button;
    });
    // Only Caption and Down are handled, and the caption may still be cleared in Loaded.
    c->OnText({"Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QToolButton*>(w)->setText(t); })
        .OnBool({"Down"}, [](QWidget* w, bool down) {
          auto* button = qobject_cast<QToolButton*>(w);
          button->setCheckable(true);
          button->setChecked(down);
        })
        .Ignore({"Style", "Grouped", "AllowAllUp", "DropdownMenu", "Wrap", "MenuItem", "Marked", "Indeterminate"})
        .Defaults({23, 22});
    // Hands the tool-button class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // Static text: a label that may have a border, and sizes itself to its caption.
    auto c = LabelClass("TStaticText");
    // Maps BorderStyle onto a frame style.
    c->On({"BorderStyle"}, [](QWidget* w, const TStreamValue& v) {
      const std::string style = Ident(v);
      auto* label = qobject_cast<QLabel*>(w);
      // sbsSingle gives a plain box and sbsSunken a sunken panel. Any other identifier, or a
      // non-identifier value, removes the frame.
      if (SameText(style, "sbsSingle")) label->setFrameStyle(QFrame::Box | QFrame::Plain);
      else if (SameText(style, "sbsSunken")) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      else label->setFrameStyle(QFrame::NoFrame);
      // Reports whether the BorderStyle value was an identifier.
      return v.FType == TValueType::vaIdent;
    });
    // ShowAccelChar is taken and dropped.
    c->Ignore({"ShowAccelChar"});
    registry.RegisterClass(std::move(c));
  }
  {
    // A link label's caption is markup: its links show as links.
    auto c = LabelClass("TLinkLabel");
    // Replaces the label's Caption handler with one that reads markup.
    c->OnText({"Caption"}, [](QWidget* w, const QString& t) {
      auto* label = qobject_cast<QLabel*>(w);
      // Forces rich text, so the markup is always interpreted instead of being left to Qt's
      // auto-detection.
      label->setTextFormat(Qt::RichText);
      label->setText(t);
    });
    // UseVisualStyle and LinkColor are taken and dropped.
    c->Ignore({"UseVisualStyle", "LinkColor"});
    registry.RegisterClass(std::move(c));
  }
  // Bars that an action manager fills at run time: empty in the designer too.
  for (const char* name : {"TActionMainMenuBar", "TActionToolBar"}) {
    // An empty plain widget, 150 by 26, aligned to the top by default.
    auto c = std::make_unique<TControlClass>(name, Make<QWidget>());
    // These appearance and font properties are taken without effect, since the bar draws nothing
    // of its own.
    c->Ignore({"ActionManager", "Caption", "ColorMap.HighlightColor", "ColorMap.BtnSelectedColor", "ColorMap.UnusedColor",
               "Spacing", "UseSystemFont", "Orientation", "EdgeBorders", "EdgeInner", "EdgeOuter", "PersistentHotKeys",
               "Font.Charset", "Font.Color", "Font.Height", "Font.Name", "Font.Style", "ParentFont"})
        .Defaults({150, 26}, TAlignLayout::Top);
    registry.RegisterClass(std::move(c));
  }
  for (const char* name : {"TSpinEdit", "TSpinBox"}) {
    // Both spin class names share this factory and the same handlers.
    auto c = std::make_unique<TControlClass>(name, [](QWidget* p) {
      auto* spin = new QSpinBox(p);
      // A wide range is set before any property is read. Without it, a Value arriving before Min
      // or Max would be cut to QSpinBox's default range of 0 to 99.
      spin->setRange(-1000000000, 1000000000);
      return spin;
    });
    // The older spin edit's limits of 0 and 0 mean none.
    c->WithTextSettings()
        .OnNumber({"Value"}, [](QWidget* w, double v) { qobject_cast<QSpinBox*>(w)->setValue(ClampedInt(v, -1e9, 1e9)); })
        .OnNumber({"MinValue", "Min"}, [](QWidget* w, double v) {
          // For example, MinValue 0 and MaxValue 50 keep the minimum at -1e9 and set the maximum
          // to 50.
          if (v != 0) qobject_cast<QSpinBox*>(w)->setMinimum(ClampedInt(v, -1e9, 1e9));
        })
        .OnNumber({"MaxValue", "Max"}, [](QWidget* w, double v) {
          if (v != 0) qobject_cast<QSpinBox*>(w)->setMaximum(ClampedInt(v, -1e9, 1e9));
        })
        .OnNumber({"Increment"}, [](QWidget* w, double v) { qobject_cast<QSpinBox*>(w)->setSingleStep(ClampedInt(v, 1, 1e9)); })
        .Ignore({"EditorEnabled", "MaxLength", "ReadOnly"})
        .Defaults({121, 22});
    // Registers each spin class name in turn.
    registry.RegisterClass(std::move(c));
  }
  {
    // The radio group's handlers fill TRadioGroupWidget's fields directly.
    auto c = std::make_unique<TControlClass>("TRadioGroup", Make<TRadioGroupWidget>());
    // Columns is clamped to 1..16, and ItemIndex to -1..1e6, where -1 selects nothing.
    c->WithTextSettings()
        .OnText({"Caption"}, [](QWidget* w, const QString& t) { qobject_cast<QGroupBox*>(w)->setTitle(t); })
        .OnLines({"Items.Strings"}, [](QWidget* w, const QStringList& items) { As<TRadioGroupWidget>(w)->FItems = items; })
        .OnNumber({"Columns"}, [](QWidget* w, double n) { As<TRadioGroupWidget>(w)->FColumns = ClampedInt(n, 1, 16); })
        .OnNumber({"ItemIndex"}, [](QWidget* w, double i) { As<TRadioGroupWidget>(w)->FItemIndex = ClampedInt(i, -1, 1e6); })
        .Defaults({185, 105});
    // Hands the radio-group class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // A bevel's look is set by its Shape and Style.
    auto c = std::make_unique<TControlClass>("TBevel", Make<TBevelWidget>());
    c->On({"Shape"},
          [](QWidget* w, const TStreamValue& v) {
            using TShape = TBevelWidget::TShape;
            // Reads the shape's identifier, which is empty for any other value type.
            const std::string shape = Ident(v);
            // The designer's shape names, each mapped to a TBevelWidget shape.
            static const std::pair<const char*, TShape> kShapes[] = {
                {"bsBox", TShape::Box},         {"bsFrame", TShape::Frame},         {"bsTopLine", TShape::TopLine},
                {"bsBottomLine", TShape::BottomLine}, {"bsLeftLine", TShape::LeftLine}, {"bsRightLine", TShape::RightLine},
                {"bsSpacer", TShape::Spacer}};
            // An unknown name leaves FShape as it was before this property.
            for (const auto& [name, value] : kShapes)
              if (SameText(shape, name)) As<TBevelWidget>(w)->FShape = value;
            // Reports whether the Shape value was an identifier.
            return v.FType == TValueType::vaIdent;
          })
        .On({"Style"},
            [](QWidget* w, const TStreamValue& v) {
              // Any style other than bsRaised, including a non-identifier value, draws the bevel
              // lowered.
              As<TBevelWidget>(w)->FRaised = SameText(Ident(v), "bsRaised");
              // Reports whether the Style value was an identifier.
              return v.FType == TValueType::vaIdent;
            })
        .Defaults({50, 50});
    // Hands the bevel class to the registry.
    registry.RegisterClass(std::move(c));
  }
  // TStringGrid and TDrawGrid share the grid class and the same handlers.
  for (const char* name : {"TStringGrid", "TDrawGrid"}) {
    // Both names get TStringGridClass, whose delegate the FixedCols and FixedRows handlers reach
    // through FixedCells.
    auto c = std::make_unique<TStringGridClass>(name, Make<QTableWidget>());
    // ColCount is clamped to 0..1000 and RowCount to 0..10000, and each replaces the starting 5.
    c->WithTextSettings()
        .OnNumber({"ColCount"}, [](QWidget* w, double n) { qobject_cast<QTableWidget*>(w)->setColumnCount(ClampedInt(n, 0, kMaxGridColumns)); })
        .OnNumber({"RowCount"}, [](QWidget* w, double n) { qobject_cast<QTableWidget*>(w)->setRowCount(ClampedInt(n, 0, kMaxGridRows)); })
        .OnNumber({"FixedCols"}, [](QWidget* w, double n) { FixedCells(w)->FFixedColumns = ClampedInt(n, 0, kMaxGridColumns); })
        .OnNumber({"FixedRows"}, [](QWidget* w, double n) { FixedCells(w)->FFixedRows = ClampedInt(n, 0, kMaxGridRows); })
        .OnNumber({"DefaultColWidth"}, [](QWidget* w, double n) {
          // Default column widths are clamped to 0..kMaxWindowExtent.
          qobject_cast<QTableWidget*>(w)->horizontalHeader()->setDefaultSectionSize(ClampedInt(n, 0, kMaxWindowExtent));
        })
        .OnNumber({"DefaultRowHeight"}, [](QWidget* w, double n) {
          // Default row heights are clamped the same way.
          qobject_cast<QTableWidget*>(w)->verticalHeader()->setDefaultSectionSize(ClampedInt(n, 0, kMaxWindowExtent));
        })
        .On({"ColWidths"}, [](QWidget* w, const TStreamValue& v) { return SetSectionSizes(qobject_cast<QTableWidget*>(w)->horizontalHeader(), v); })
        .On({"RowHeights"}, [](QWidget* w, const TStreamValue& v) { return SetSectionSizes(qobject_cast<QTableWidget*>(w)->verticalHeader(), v); })
        .Ignore({"Options", "ScrollBars", "GridLineWidth", "DefaultDrawing", "DrawingStyle", "FixedColor", "BorderStyle"})
        .Defaults({320, 120});
    // Registers each grid class name in turn.
    registry.RegisterClass(std::move(c));
  }
  {
    // Both frameworks have a list view: the older one's columns show in its report style.
    auto c = std::make_unique<TListViewClass>("TListView", Make<QTreeWidget>());
    // Columns fill the header, while ViewStyle and ShowColumnHeaders decide whether it is visible.
    c->WithTextSettings()
        .On({"Columns"}, SetListColumns)
        .On({"ViewStyle"},
            [](QWidget* w, const TStreamValue& v) {
              // Only vsReport shows the header. Every other style hides it.
              qobject_cast<QTreeWidget*>(w)->header()->setVisible(SameText(Ident(v), "vsReport"));
              return v.FType == TValueType::vaIdent;
            })
        .OnBool({"ShowColumnHeaders"}, [](QWidget* w, bool show) {
          // False hides the header. True changes nothing, so it cannot show the header outside the
          // report style.
          if (!show) qobject_cast<QTreeWidget*>(w)->header()->hide();
        })
        .Ignore({"Items.Data", "Items.ItemData", "GridLines", "RowSelect", "ReadOnly", "HideSelection", "MultiSelect",
                 "SmallImages", "LargeImages", "StateImages", "Checkboxes", "ColumnClick", "SortType", "IconOptions.AutoArrange",
                 "ItemAppearanceClassName", "ItemEditAppearanceClassName", "HeaderAppearanceClassName",
                 "FooterAppearanceClassName", "ItemAppearanceObjects.ItemObjects.Text.Font.Size"})
        .Defaults({250, 150});
    // Hands the list-view class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // The tree view shares the list view's setup. With no item handlers, its items stay empty.
    auto c = std::make_unique<TListViewClass>("TTreeView", Make<QTreeWidget>());
    c->WithTextSettings()
        .Ignore({"Items.NodeData", "Items.Data", "Indent", "HideSelection", "ReadOnly", "RowSelect", "ShowLines", "ShowRoot",
                 "ShowButtons", "Images", "StateImages", "AutoExpand", "SortType", "MultiSelect"})
        .Defaults({121, 97});
    // Hands the tree-view class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // A splitter is the gap between two aligned controls: nothing of its own is drawn.
    auto c = std::make_unique<TControlClass>("TSplitter", Make<QWidget>());
    // An empty widget, 3 by 100, aligned to the left by default.
    c->Ignore({"AutoSnap", "MinSize", "ResizeStyle", "Beveled", "ShowGrip", "Cursor"}).Defaults({3, 100}, TAlignLayout::Left);
    // Hands the splitter class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TRichEdit", Make<QTextEdit>());
    // Lines.Strings are joined with newlines and set as plain text, so no markup in them is
    // interpreted.
    c->WithTextSettings()
        .OnLines({"Lines.Strings"}, [](QWidget* w, const QStringList& l) { qobject_cast<QTextEdit*>(w)->setPlainText(l.join('\n')); })
        .OnBool({"ReadOnly"}, [](QWidget* w, bool r) { qobject_cast<QTextEdit*>(w)->setReadOnly(r); })
        .OnBool({"WordWrap"}, [](QWidget* w, bool wrap) {
          // With WordWrap on, text wraps at the widget's width; with it off, lines do not wrap at
          // all.
          qobject_cast<QTextEdit*>(w)->setLineWrapMode(wrap ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
        })
        .Ignore({"PlainText", "ScrollBars", "Zoom", "HideSelection", "HideScrollBars", "MaxLength", "WantTabs", "WantReturns"})
        .Defaults({185, 89});
    // Hands the rich-edit class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // Starts horizontal until Kind or Orientation says otherwise.
    auto c = std::make_unique<TControlClass>("TScrollBar", [](QWidget* p) { return new QScrollBar(Qt::Horizontal, p); });
    c->On({"Kind", "Orientation"},
          [](QWidget* w, const TStreamValue& v) {
            const std::string kind = Ident(v);
            // Only sbVertical or Vertical, ignoring case, gives a vertical bar. Every other value
            // gives a horizontal one.
            qobject_cast<QScrollBar*>(w)->setOrientation(SameText(kind, "sbVertical") || SameText(kind, "Vertical") ? Qt::Vertical
                                                                                                                : Qt::Horizontal);
            // Reports whether the value was an identifier.
            return v.FType == TValueType::vaIdent;
          })
        .OnNumber({"Max"}, [](QWidget* w, double v) { qobject_cast<QScrollBar*>(w)->setMaximum(ClampedInt(v, -1e9, 1e9)); })
        .OnNumber({"Min"}, [](QWidget* w, double v) { qobject_cast<QScrollBar*>(w)->setMinimum(ClampedInt(v, -1e9, 1e9)); })
        .OnNumber({"Position", "Value"}, [](QWidget* w, double v) { qobject_cast<QScrollBar*>(w)->setValue(ClampedInt(v, -1e9, 1e9)); })
        .OnNumber({"PageSize", "ViewportSize"}, [](QWidget* w, double v) { qobject_cast<QScrollBar*>(w)->setPageStep(ClampedInt(v, 0, 1e9)); })
        .Ignore({"LargeChange", "SmallChange"})
        .Defaults({121, 17});
    // Hands the scroll-bar class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // A tab set: the tabs of its Tabs list, the one of TabIndex selected.
    auto c = std::make_unique<TControlClass>("TTabSet", [](QWidget* p) {
      auto* tabs = new QTabBar(p);
      // No base line is drawn under the tabs.
      tabs->setDrawBase(false);
      // Tabs keep their natural width instead of filling the bar.
      tabs->setExpanding(false);
      return tabs;
    });
    c->WithTextSettings()
        .OnLines({"Tabs.Strings"}, [](QWidget* w, const QStringList& names) {
          auto* tabs = qobject_cast<QTabBar*>(w);
          // Appends at most 256 tabs from the list.
          for (qsizetype i = 0; i < names.size() && i < 256; ++i) tabs->addTab(names[i]);
        })
        .OnNumber({"TabIndex"}, [](QWidget* w, double i) { qobject_cast<QTabBar*>(w)->setCurrentIndex(ClampedInt(i, -1, 256)); })
        .Ignore({"TabPosition", "SoftTop", "Style", "DitherBackground", "SelectedColor", "UnselectedColor", "BackgroundColor",
                 "TabHeight", "StartMargin", "EndMargin", "AutoScroll", "Images"})
        .Defaults({185, 21});
    // Hands the tab-set class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    // A paint box is drawn by the program at run time: empty in the designer's picture too.
    auto c = std::make_unique<TControlClass>("TPaintBox", Make<QWidget>());
    // Only a default size of 105 by 105 is set. Nothing is drawn.
    c->Defaults({105, 105});
    // Hands the paint-box class to the registry.
    registry.RegisterClass(std::move(c));
  }
  {
    auto c = std::make_unique<TControlClass>("TUpDown", Make<TUpDownWidget>());
    c->On({"Orientation"},
          [](QWidget* w, const TStreamValue& v) {
            // Only udHorizontal lays the arrows side by side. Any other value leaves them
            // vertical.
            As<TUpDownWidget>(w)->FHorizontal = SameText(Ident(v), "udHorizontal");
            // Reports whether the Orientation value was an identifier.
            return v.FType == TValueType::vaIdent;
          })
        .Ignore({"Associate", "Min", "Max", "Position", "Increment", "Wrap", "ArrowKeys", "Thousands", "AlignButton"})
        .Defaults({17, 21});
    // The remaining up-down properties are taken without effect, and the class goes to the
    // registry.
    registry.RegisterClass(std::move(c));
  }
}

