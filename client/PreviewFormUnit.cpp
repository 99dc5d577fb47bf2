#include "PreviewFormUnit.h"

#include <QCloseEvent>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ControlLayout.h"
#include "PreviewControls.h"
#include "StandardControls.h"
#include "StreamingUnit.h"

Q_LOGGING_CATEGORY(lcPreview, "formcast.preview")

namespace {

const QString kDesignCaption = QStringLiteral("Form1");
const QSize kDesignClientSize(542, 493);
constexpr size_t kReaderBufferSize = 4096;

int ClampedExtent(double value) { return static_cast<int>(std::lround(std::clamp(value, 1.0, kMaxWindowExtent))); }

// The properties a streamed form gives the preview window itself.
class TPreviewFormClass : public TComponentClass {
 public:
  TPreviewFormClass() : TComponentClass("TForm") {}

  QObject* CreateInstance(QWidget*) const override { return nullptr; }

  bool SetProperty(QObject* instance, const std::string& name, const TStreamValue& value) const override {
    auto* form = static_cast<TPreviewForm*>(instance);
    const auto is = [&name](const char* candidate) {
      return QString::fromStdString(name).compare(QLatin1String(candidate), Qt::CaseInsensitive) == 0;
    };
    const auto number = StreamNumber(value);
    QSize size = form->DesignClientSize();
    if (is("Caption")) {
      const auto text = StreamText(value);
      if (text) form->setWindowTitle(*text);
      return text.has_value();
    }
    if (is("ClientWidth") || is("Width")) {
      if (number) size.setWidth(ClampedExtent(*number)), form->SetDesignClientSize(size);
      return number.has_value();
    }
    if (is("ClientHeight") || is("Height")) {
      if (number) size.setHeight(ClampedExtent(*number)), form->SetDesignClientSize(size);
      return number.has_value();
    }
    if (is("Fill.Color") || is("Color")) {
      const auto color = StreamColor(value, is("Color"));
      if (!color) return false;
      QPalette palette = form->palette();
      palette.setColor(QPalette::Window, *color);
      form->setPalette(palette);
      form->setAutoFillBackground(true);
      return true;
    }
    if (name.rfind("Padding.", 0) == 0) return SetCommonControlProperty(form, name, value);
    // The form's font is every control's font unless the control sets its own (ParentFont).
    if (!is("Font.Charset") && SetFormFontProperty(form, name, value)) return true;
    // Where the designer put the window, which devices it targets and how it was designed do not
    // change what the preview shows.
    static const char* const kWithoutEffect[] = {
        "Left", "Top", "Position", "FormFactor.Width", "FormFactor.Height", "FormFactor.Devices",
        "FormFactor.Orientations", "DesignerMasterStyle", "PixelsPerInch", "TextHeight", "OldCreateOrder",
        "Fill.Kind", "FormStyle", "BorderStyle", "BorderIcons", "WindowState", "Visible", "Quality",
        "StyleBook", "Transparency", "Font.Charset", "SystemStatusBar.Visibility", "SystemStatusBar.BackgroundColor", "ShowFullScreenIcon",
        "FullScreen", "Scaled", "Touch.InteractiveGestures", "Tag"};
    for (const char* ignored : kWithoutEffect)
      if (is(ignored)) return true;
    return false;
  }
};

const TPreviewFormClass& PreviewFormClass() {
  static const TPreviewFormClass form_class;
  return form_class;
}

// Records, for every component, the size its container had in the designer.
void RecordDesignSizes(QWidget* container, const QSizeF& design_size) {
  for (QObject* object : container->children()) {
    auto* widget = qobject_cast<QWidget*>(object);
    TLayoutInfo* info = widget ? TLayoutInfo::Find(widget) : nullptr;
    if (!info || widget->isWindow()) continue;
    if (info->FDesignContainerSize.isEmpty()) info->FDesignContainerSize = design_size;
    RecordDesignSizes(widget, info->FDesignRect.size());
  }
}

// Controls created inside a window that is already shown stay hidden until shown themselves;
// those the form did not hide are shown here, and everything inside them shows with them.
void ShowStreamedControls(QWidget* form) {
  for (QObject* object : form->children()) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || widget->isWindow() || !(TLayoutInfo::Find(widget) || qobject_cast<QMenuBar*>(widget))) continue;
    if (!widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->show();
  }
}

// The preview's answer to a class it does not have: a placeholder frame in its place.
void PreviewUnknownClass(const std::string& class_name, const TComponentClass*& component_class) {
  component_class = TClassRegistry::Global().FindClass(kPlaceholderClassName);
  qCInfo(lcPreview).noquote() << "Class" << QString::fromStdString(class_name)
                              << "is not available: shown as a placeholder";
}

void PreviewNewUnknownComponent(const std::string& class_name, QObject* component) {
  if (auto* placeholder = dynamic_cast<TPlaceholderFrame*>(component))
    placeholder->SetMissingClassName(QString::fromStdString(class_name));
}

// Qt's tab control lays its whole bar out again for each page taken from it while it is shown,
// and for each current page taken away: a form with many tabs would take quadratic time to
// replace. Hidden, and taken from the last page on, each page costs the same.
void TakeTabPagesAway(QWidget* form) {
  // A tab control inside another one's page goes with that page.
  const QList<QTabWidget*> all = form->findChildren<QTabWidget*>();
  const std::vector<QPointer<QTabWidget>> tab_controls(all.begin(), all.end());
  for (const QPointer<QTabWidget>& tabs : tab_controls) {
    if (!tabs) continue;
    tabs->hide();
    for (int i = tabs->count() - 1; i >= 0; --i) delete tabs->widget(i);
  }
}

}  // namespace

TPreviewForm::TPreviewForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("PreviewForm"));
  ResetDesign();
  WatchContainer(this);
}

TPreviewForm::~TPreviewForm() { Clear(); }

const TComponentClass& TPreviewForm::RootClass() const { return PreviewFormClass(); }

void TPreviewForm::InsertComponent(QObject* component) { FComponents.emplace_back(component); }

int TPreviewForm::ComponentCount() const {
  return static_cast<int>(std::count_if(FComponents.begin(), FComponents.end(), [](const auto& c) { return !c.isNull(); }));
}

void TPreviewForm::Clear() {
  TakeTabPagesAway(this);
  while (!FComponents.empty()) {
    QPointer<QObject> component = FComponents.back();
    FComponents.pop_back();
    delete component.data();  // a child freed with its parent is null here
  }
}

void TPreviewForm::ResetDesign() {
  setWindowTitle(kDesignCaption);
  setPalette(QPalette());
  setFont(QFont());
  setAutoFillBackground(false);
  if (auto* info = TLayoutInfo::Find(this)) info->FPadding = QMarginsF();
  SetDesignClientSize(kDesignClientSize);
}

void TPreviewForm::SetDesignClientSize(const QSize& size) {
  FDesignClientSize = size;
  resize(WindowSize(size));
}

// The window is never larger than the screen it is on can show: a form designed larger shows
// what fits, as a window that large would, and no paint costs more than a screenful.
QSize TPreviewForm::WindowSize(const QSize& client_size) const {
  const QScreen* on = screen();
  return on ? client_size.boundedTo(on->availableSize()) : client_size;
}

void TPreviewForm::BeginUpdate() { setUpdatesEnabled(false); }
void TPreviewForm::EndUpdate() { setUpdatesEnabled(true); }

void TPreviewForm::ArrangeComponents() {
  RecordDesignSizes(this, FDesignClientSize);
  // The designed client size is below the main menu's bar, as in the designer.
  resize(WindowSize(FDesignClientSize + QSize(0, MenuBarHeight(this))));
  ArrangeTree(this, size());
}

void TPreviewForm::closeEvent(QCloseEvent* event) {
  hide();
  event->accept();
}

TLoadResult LoadFormStream(TPreviewForm& preview, const std::optional<std::string>& stream) {
  TLoadResult result;
  if (stream) {
    TPreviewReader reader(*stream, kReaderBufferSize);
    reader.OnUnknownClass = PreviewUnknownClass;
    reader.OnNewUnknownComponent = PreviewNewUnknownComponent;
    try {
      reader.Parse();
    } catch (const EFormStreamError& e) {
      result.FError = std::string("The form stream was refused: ") + e.what();
      qCWarning(lcPreview).noquote() << QString::fromStdString(result.FError);
      return result;
    }
    preview.BeginUpdate();
    preview.Clear();
    preview.ResetDesign();
    try {
      reader.ReadRootComponent(preview);
      result.FLoaded = true;
    } catch (const std::exception& e) {
      result.FError = std::string("Reading the form stream failed: ") + e.what();
      qCWarning(lcPreview).noquote() << QString::fromStdString(result.FError);
    }
    preview.ArrangeComponents();
    ShowStreamedControls(&preview);
    preview.EndUpdate();
  } else {
    result.FLoaded = true;
  }
  preview.show();
  preview.raise();
  return result;
}
